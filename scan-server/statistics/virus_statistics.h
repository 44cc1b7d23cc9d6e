#pragma once
// CVirusStatistics: the top-X list of the virus names detected most often in
// the last period, published in the policy table oid::kTopXTable (rank,
// name, count, share in percent) with its time in oid::kTopXTime.
//
// Detections are counted in memory (`add`, any thread), appended to the log
// by `flush` (statistics handler) and counted by a worker thread that `run`
// starts: it trims the log to the last 90 days and rebuilds the list.
// Log format, 8-bit text, one line per appended count:
//   "<seconds since 1970> <count> <name>\n"   (names have no blanks)
// Lines are appended in time order only.
//
// Locks: the file lock (appends, trims and resets write; counting reads),
// then the pending lock or the top-X lock; never the reverse. The worker is
// joined before the object goes (destructor) or before the next one starts.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/kobj/kobj.h"

namespace nvavsd {

class FPolicy;

constexpr uint32_t kVirusLogMaxAgeSec = 7776000;  // 90 days

class CVirusStatistics {
 public:
  // `logPath`: the log file; `policy` publishes the list (not owned);
  // `period` and `topX` give the settings at each count.
  CVirusStatistics(std::string logPath, FPolicy* policy);
  ~CVirusStatistics();
  CVirusStatistics(const CVirusStatistics&) = delete;
  CVirusStatistics& operator=(const CVirusStatistics&) = delete;

  void add(const std::string& name);
  void flush();
  // Starts the worker with the period (s) and list size of that moment;
  // false while one runs or when it cannot start.
  bool run(HANDLE stopEvent, uint32_t periodSec, uint32_t topX);
  // Waits for a running worker.
  void join();
  bool reset();
  bool cleanup_logfile(uint32_t maxAgeSec);
  bool update_topx(uint32_t periodSec, uint32_t count);

  int64_t lastTopXUpdate() const { return m_lastTopXUpdate.load(); }
  void setLastTopXUpdate(int64_t t) { m_lastTopXUpdate = t; }
  // The last computed list, highest count first, and its total.
  std::vector<std::pair<int32_t, std::string>> topX() const;
  int32_t total() const;
  bool running() const { return m_running.load(); }

 private:
  static void handler(void* self);
  bool openLog();
  bool stopRequested() const;
  bool publish();

  std::atomic<int64_t> m_lastTopXUpdate{0};
  FILE* m_log = nullptr;
  const std::string m_logPath;
  std::map<std::string, int32_t> m_pending;
  std::vector<std::pair<int32_t, std::string>> m_topX;
  int32_t m_total = 0;
  mutable std::mutex m_pendingLock;
  mutable std::mutex m_topXLock;
  std::atomic<bool> m_running{false};
  std::shared_mutex m_fileLock;
  HANDLE m_stopEvent = nullptr;  // the statistics handler's, not owned
  FPolicy* m_policy;
  HANDLE m_worker = nullptr;
  uint32_t m_period = 0, m_count = 0;
};

}  // namespace nvavsd
