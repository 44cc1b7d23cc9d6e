#pragma once
// The on-demand scan driver: one task at a time on the scan thread "Manual
// Scanner". It enumerates the store, starts a scanner thread for the
// mailboxes and one for the public folders (a kind whose Mode is 0 is not
// scanned), publishes the progress every kProgressPassMs (elapsed and
// remaining time in hundredths of a second), ends the scanners on a stop
// within one shared kScannerStopBudgetMs, decides the outcome, raises its
// alert and writes the report; then it sets the restart event.
//
// A task ends as
//   aborted   on a stop (the thread's own stop event or the global one), or
//             when the scanning pool cannot be made;
//   failed    when a scanner ended with a non-zero exit code, the store
//             enumeration failed, or items could not be scanned;
//   finished  otherwise.
// For a manual scan the start stamps written by the console
// (OdsStartSignal, OdsExStartSignal) are copied into their completion
// variables when the scan has ended or could not start; a missing stamp is
// replaced by the current time as a decimal FILETIME.
//
// The scanners, the message counters, the pool, the enumeration and the
// report are given through ScanHooks (the store walk and item scanning are
// separate components). Threads: StartODScanning, WaitForStopODScanning and
// ODScannerCleanup are called by the main thread; StopODScanning also by the
// agent's pump; the statistics are changed under their lock only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/agent/nvma_connection.h"
#include "foundation/sync/safe_thread.h"
#include "ondemand/common/ods_settings.h"
#include "ondemand/common/ods_statistics.h"
#include "platform/kobj/kobj.h"

namespace velmoran::nvstrods {

inline constexpr DWORD kScanPauseMs = 1100;
inline constexpr DWORD kProgressPassMs = 10000;
inline constexpr DWORD kScannerStopBudgetMs = 57000;
inline constexpr DWORD kScanEndPauseMs = 300;
inline constexpr DWORD kRestartPauseMs = 100;
inline constexpr uint32_t kStampBytes = 128;

enum class TaskKind { Manual, Initial, Scheduled };
TaskKind KindOf(const ods::ODSSettings& settings);
// The result code the report receives: 0-2 manual, 3-5 initial, 6-8
// scheduled, each finished, aborted, failed.
enum class Outcome { Finished = 0, Aborted = 1, Failed = 2 };
inline uint32_t ResultCode(TaskKind kind, Outcome outcome) {
  return static_cast<uint32_t>(kind) * 3 + static_cast<uint32_t>(outcome);
}

// The progress of a scan in hundredths of a second: the elapsed time, and
// the remaining time estimated from the time per item done so far (0 while
// nothing is done or when more is done than counted).
struct Progress {
  uint32_t elapsed;
  uint32_t remaining;
};
Progress ProgressOf(uint32_t elapsedSeconds, uint32_t total, uint32_t done);

// The current time as a FILETIME in decimal digits.
std::string FileTimeStamp();
// "%4d hour(s) %2d minute(s) %2d second(s)".
std::string DurationText(uint32_t seconds);

struct ScanHooks {
  // Enumerates the store (stop event given); a negative result fails the
  // task. Null: nothing to enumerate.
  std::function<HRESULT(plat::Handle globalStop)> enumerate;
  // Makes the scanning pool of `size` slots; null always succeeds.
  std::function<bool(uint32_t size, plat::Handle stop, plat::Handle globalStop)> createPool;
  // The scanner of one kind, run on its own thread: returns its exit code
  // (0 success), ends when `stop` is set. Null: no scanner of that kind can
  // run and a task that asks for it fails.
  std::function<DWORD(bool mailboxes, const ods::ODSSettingsPtr& settings, plat::Handle stop)> scanner;
  // The message counter of one kind: started beside its scanner (the
  // scan's stop event given), items and roots counted so far, and stopped
  // within the time given once the scanners have ended.
  std::function<void(bool mailboxes, const ods::ODSSettingsPtr& settings, plat::Handle stop)> startCount;
  std::function<void(bool mailboxes, uint32_t& messages, uint32_t& roots)> count;
  std::function<void(DWORD timeoutMs)> stopCount;
  // Items the scanners could not scan so far.
  std::function<uint32_t()> itemsNotScanned;
  // Empties the report's item list before a task.
  std::function<void()> clearReport;
  // Writes the task's report; false is traced.
  std::function<bool(uint32_t start, uint32_t end, uint32_t result, const ods::ODSSettingsPtr& settings)> createReport;
};

class ScanDriver {
 public:
  // `current` gives the current task settings; `globalStop` is the service's
  // stop event (or the console's own); `restart` is set at each scan's end.
  ScanDriver(std::function<ods::ODSSettingsPtr()> current, ods::CStatistics& statistics, NvmaConnection* session,
             plat::Handle globalStop, plat::Handle restart, ScanHooks hooks);
  ~ScanDriver();
  ScanDriver(const ScanDriver&) = delete;
  ScanDriver& operator=(const ScanDriver&) = delete;

  bool ODScannerInitialize();
  bool StartODScanning(const ods::ODSSettingsPtr& settings);
  void SignalToStopODScanning();
  bool StopODScanning();
  bool WaitForStopODScanning();
  // Stops the scan thread within the time-out; false when it had to be left
  // running (it still uses this object, which must then not be deleted).
  bool ODScannerCleanup(DWORD timeoutMs);
  // Whether a scanner thread outlived the stop budget of its task: it runs
  // on, detached, with the hooks' objects, which must then outlive it.
  bool ScannersLeftRunning() const { return m_scannersLeft.load(); }

 private:
  struct Scanners;
  static DWORD ODScanMainThunk(SafeThreadStartInfo* info);
  DWORD ODScanMain(plat::Handle stop);
  void AnnounceStart(const ods::ODSSettings& task, TaskKind kind);
  bool StartScanners(Scanners& scanners, const ods::ODSSettingsPtr& task, plat::Handle stop, bool& succeeded);
  bool WatchProgress(Scanners& scanners, uint32_t startTime, plat::Handle stop);
  void EndScanners(Scanners& scanners, plat::Handle stop);
  void ReportOutcome(const ods::ODSSettingsPtr& task, TaskKind kind, bool withSession, uint32_t startTime,
                     uint32_t notScanned, Outcome outcome);
  HNVMAMODULE session() const { return m_session != nullptr ? m_session->session() : nullptr; }
  std::string ReadStamp(const char* oid, const char* name);
  void WriteCompletion(const std::string& start, const std::string& exStart);
  bool GlobalStopSet() const;

  std::function<ods::ODSSettingsPtr()> m_current;
  ods::CStatistics& m_statistics;
  NvmaConnection* m_session;
  plat::Handle m_globalStop;
  plat::Handle m_restart;
  ScanHooks m_hooks;
  std::unique_ptr<SafeThread> m_thread;
  std::mutex m_threadLock;  // guards m_thread against StopODScanning from the pump
  // The task of the running scan, set before its thread starts.
  ods::ODSSettingsPtr m_task;
  TaskKind m_kind = TaskKind::Manual;
  bool m_withSession = false;
  std::atomic<bool> m_scannersLeft{false};
};

}  // namespace velmoran::nvstrods
