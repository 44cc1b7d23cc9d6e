#pragma once
// A quarantine plug-in served from a test's own process (in place of the
// protection service): it records the releases and reprocessings that
// reach it, answers as told, and, when given a reporter, reports each
// accepted item's completion the way the protection service does, after
// its answer has gone back. Thread-safe: one lock guards the records.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/quarantine/interface/quarantine_plugin.h"

namespace velmoran::test {

class QuarantinePlugInDouble final : public IFQuarantinePlugIn {
 public:
  struct Call {
    bool release = false;
    int64_t quarantineId = 0;
    int32_t objType = 0;
    std::string recipients, storagePath;
    std::vector<uint8_t> metaData;
  };
  // Reports the completion of an item (id, process status).
  using Reporter = std::function<void(int64_t id, int32_t status)>;

  ~QuarantinePlugInDouble() override {
    for (auto& t : m_reports) t.join();
  }

  HRESULT VltReleaseQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override { return Take(true, qInfo); }
  HRESULT VltReprocessQuarantinedItem(const VLT_QUARANTINE_PROCESS_INFO* qInfo) override { return Take(false, qInfo); }

  void SetAnswer(HRESULT hr) {
    std::lock_guard<std::mutex> g(m_lock);
    m_answer = hr;
  }
  // The answer for one item only.
  void SetAnswerFor(int64_t id, HRESULT hr) {
    std::lock_guard<std::mutex> g(m_lock);
    m_answers[id] = hr;
  }
  // Accepted items are reported as completed with `status`.
  void SetReporter(Reporter reporter, int32_t status = 0) {
    std::lock_guard<std::mutex> g(m_lock);
    m_reporter = std::move(reporter);
    m_status = status;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
  }
  // Waits (in real time, bounded) until `n` calls have come.
  bool WaitForCalls(size_t n, int ms = 60000) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_calls.size() >= n; });
  }

 private:
  HRESULT Take(bool release, const VLT_QUARANTINE_PROCESS_INFO* qInfo) {
    std::lock_guard<std::mutex> g(m_lock);
    Call c;
    c.release = release;
    if (qInfo != nullptr) {
      c.quarantineId = qInfo->quarantineId;
      c.objType = qInfo->objType;
      c.recipients = qInfo->recipients.value_or("");
      c.storagePath = qInfo->storagePath.value_or("");
      c.metaData = qInfo->metaData.value_or(std::vector<uint8_t>());
    }
    m_calls.push_back(c);
    m_cv.notify_all();
    const auto own = m_answers.find(c.quarantineId);
    const HRESULT answer = own != m_answers.end() ? own->second : m_answer;
    if (SUCCEEDED(answer) && m_reporter) {
      // After the answer, as the protection service reports on its own.
      m_reports.emplace_back([reporter = m_reporter, id = c.quarantineId, status = m_status] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reporter(id, status);
      });
    }
    return answer;
  }

  std::mutex m_lock;
  std::condition_variable m_cv;
  HRESULT m_answer = S_OK;
  std::map<int64_t, HRESULT> m_answers;
  Reporter m_reporter;
  int32_t m_status = 0;
  std::vector<Call> m_calls;
  std::vector<std::thread> m_reports;
};

}  // namespace velmoran::test
