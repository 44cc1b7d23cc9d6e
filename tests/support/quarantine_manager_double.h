#pragma once
// A quarantine manager served from a test's own process: it records the
// commits and reports that reach it and answers as told (Hold/Release keep
// attachment commits waiting; LoseReplies records a commit and then answers
// as if its reply had been lost). Thread-safe: one lock guards everything.
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/quarantine/interface/quarantine_manager.h"

namespace velmoran::test {

class QuarantineManagerDouble final : public IFQuarantineManager {
  template <class F>
  auto Locked(F f) -> decltype(f()) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f();
  }

 public:
  HRESULT QuarantineMail(const VLT_QUARANTINE_MAIL_INFO* MailInfo, int64_t* quarantineId) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_calls;
    if (FAILED(m_commitAnswer)) return m_commitAnswer;
    if (MailInfo == nullptr || !Readable(MailInfo->storagePath)) return VltQuarantineError::StorageStoreFailed;
    m_mails.push_back(*MailInfo);
    ++m_arrivals[MailInfo->objectId];
    *quarantineId = m_nextId++;
    return S_OK;
  }
  HRESULT QuarantineAttachment(const VLT_QUARANTINE_ATTACHMENT_INFO* AttachmentInfo, int64_t* quarantineId) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_calls;
    m_cv.wait(lock, [&] { return !m_hold; });
    if (FAILED(m_commitAnswer)) return m_commitAnswer;
    // As the manager does, the work file is read while the call lasts.
    if (AttachmentInfo == nullptr || !Readable(AttachmentInfo->storagePath))
      return VltQuarantineError::StorageStoreFailed;
    m_attachments.push_back(*AttachmentInfo);
    ++m_arrivals[AttachmentInfo->objectId];
    *quarantineId = m_nextId++;
    if (m_loseReplies > 0) {
      --m_loseReplies;
      return kReplyLost;
    }
    return S_OK;
  }
  HRESULT ProcessQuarantinedItemCompleted(int64_t id, int32_t status, const std::string& details) override {
    return Report("completed", id, status, details);
  }
  HRESULT UpdateQuarantinedItemReason(int64_t id, int32_t status, const std::string& details) override {
    return Report("reason", id, status, details);
  }

  // Holds QuarantineAttachment calls until Release().
  void Hold() { Locked([&] { m_hold = true; }); }
  void Release() {
    Locked([&] { m_hold = false; });
    m_cv.notify_all();
  }
  void SetCommitAnswer(HRESULT hr) { Locked([&] { m_commitAnswer = hr; }); }
  // The next `n` attachment commits are kept but answered kReplyLost.
  void LoseReplies(int n) { Locked([&] { m_loseReplies = n; }); }
  static constexpr HRESULT kReplyLost = MakeHr(0x800706BEu);
  void SetReportAnswer(HRESULT hr) { Locked([&] { m_reportAnswer = hr; }); }
  void ResetCalls() { Locked([&] { m_calls = 0; }); }
  int Calls() { return Locked([&] { return m_calls; }); }
  std::map<std::string, int> Arrivals() { return Locked([&] { return m_arrivals; }); }
  std::vector<VLT_QUARANTINE_ATTACHMENT_INFO> Attachments() { return Locked([&] { return m_attachments; }); }
  std::vector<VLT_QUARANTINE_MAIL_INFO> Mails() { return Locked([&] { return m_mails; }); }
  std::vector<std::string> Reports() { return Locked([&] { return m_reports; }); }

 private:
  static bool Readable(const std::string& path) { return std::ifstream(path).good(); }
  HRESULT Report(const char* kind, int64_t id, int32_t status, const std::string& details) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_calls;
    if (FAILED(m_reportAnswer)) return m_reportAnswer;
    m_reports.push_back(std::string(kind) + " " + std::to_string(id) + " " + std::to_string(status) + " " + details);
    return S_OK;
  }

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_hold = false;
  int m_calls = 0;
  HRESULT m_commitAnswer = S_OK;
  HRESULT m_reportAnswer = S_OK;
  int m_loseReplies = 0;
  int64_t m_nextId = 1;
  std::map<std::string, int> m_arrivals;
  std::vector<VLT_QUARANTINE_ATTACHMENT_INFO> m_attachments;
  std::vector<VLT_QUARANTINE_MAIL_INFO> m_mails;
  std::vector<std::string> m_reports;
};

}  // namespace velmoran::test
