#pragma once
// What the quarantine client's integration tests share: a machine root whose
// protection service record puts the working directory at <root>/svc/temp,
// and a quarantine manager served from the test process that records what
// reaches it and answers as told.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/registry/registry.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-manager/interface/quarantine_manager_com.h"
#include "tests/support/temp_root.h"

namespace client_test {

class TestManager final : public IFQuarantineManager {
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
  int64_t m_nextId = 1;
  std::map<std::string, int> m_arrivals;
  std::vector<VLT_QUARANTINE_ATTACHMENT_INFO> m_attachments;
  std::vector<VLT_QUARANTINE_MAIL_INFO> m_mails;
  std::vector<std::string> m_reports;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
              ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ImagePath", (m_root / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    m_work = (m_root / "svc/temp").string();
    std::filesystem::create_directories(m_work);
    chmod(m_work.c_str(), 0700);
    m_spool = JoinPath(m_work, kSpoolInFolder);
  }
  void TearDown() override {
    DestroyQuarantineManager();
    m_server.reset();
    plat::reg::ResetForTests();
  }

  void StartManager() {
    auto manager = m_manager;
    ASSERT_EQ(RegisterFQuarantineManagerClassObject([manager] { return manager; }, m_server), S_OK);
  }
  void StopManager() { m_server.reset(); }

  std::string WorkFile(const std::string& name, const std::string& content = "infected content") {
    const std::string path = JoinPath(m_work, name);
    std::ofstream(path) << content;
    return path;
  }
  // Commits a work file as the attachment `name`.
  HRESULT Commit(const std::string& work, const std::string& name, uint64_t& id, bool noSpool = false,
                 int reasonIndex = 2) {
    const char* strings[6] = {name.c_str(), "sender@example.com", "rcpt@example.com", "Subject", "Mailbox", "Inbox"};
    CQarantManagerGuard guard;
    if (!guard) return E_FAIL;
    const uint8_t meta[] = {0xDE, 0xAD};
    return guard->commitAttachment(work.c_str(), 16, strings, reasonIndex, "Velmoran-Test-File", meta, sizeof meta,
                                   &id, noSpool);
  }
  std::vector<std::string> Spooled() const {
    std::vector<std::string> names;
    if (std::filesystem::is_directory(m_spool))
      for (const auto& e : std::filesystem::directory_iterator(m_spool)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  velmoran::test::TempRoot m_root;
  std::string m_work, m_spool;
  std::shared_ptr<TestManager> m_manager = std::make_shared<TestManager>();
  std::unique_ptr<plat::com::ClassServer> m_server;
};

}  // namespace client_test
