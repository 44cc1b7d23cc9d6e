#include "ondemand/nvstrods/scan_driver.h"

#include <ctime>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "ondemand/nvstrods/alerts.h"
#include "platform/timers/clock.h"

namespace velmoran::nvstrods {

namespace {

// 100-ns intervals between 1601 and 1970.
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ull;

std::string AscTime(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local{};
  localtime_r(&t, &local);
  char buffer[32] = {};
  std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y\n", &local);
  return buffer;
}

uint32_t Now() { return static_cast<uint32_t>(plat::WallSeconds()); }

bool IsSet(plat::Handle event) { return event == nullptr || plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

// The alerts of one kind of task.
struct KindAlerts {
  Alert<3> finished, aborted, failed;
};
constexpr KindAlerts kManualAlerts{alerts::kManualFinished, alerts::kManualAborted, alerts::kManualFailed};
constexpr KindAlerts kInitialAlerts{alerts::kInitialFinished, alerts::kInitialAborted, alerts::kInitialFailed};

// One manual scanner thread's start record.
struct ScannerRun {
  ScanDriver* driver;
  bool mailboxes;
  std::function<DWORD(bool, const ods::ODSSettingsPtr&, plat::Handle)>* body;
  ods::ODSSettingsPtr settings;
};

DWORD ScannerThunk(SafeThreadStartInfo* info) {
  // The start record lives on the scan thread's stack, which a scanner that
  // outlives its stop budget may outlive: take copies first.
  const auto* run = static_cast<const ScannerRun*>(info->lpParam);
  const auto body = *run->body;
  const ods::ODSSettingsPtr settings = run->settings;
  const bool mailboxes = run->mailboxes;
  const plat::Handle stop = info->hStopEvent;
  return NvGuardedCall([&]() -> DWORD { return body(mailboxes, settings, stop); });
}

uint32_t PoolSize(const ods::ODSSettings& task) {
  return task.ConcurrentTransactionsCount != 0 ? task.ConcurrentTransactionsCount : 1;
}

}  // namespace

TaskKind KindOf(const ods::ODSSettings& settings) {
  if (!settings.TaskID.empty()) return TaskKind::Scheduled;
  return settings.InitialScanning ? TaskKind::Initial : TaskKind::Manual;
}

Progress ProgressOf(uint32_t elapsedSeconds, uint32_t total, uint32_t done) {
  const double perItem = done != 0 ? static_cast<double>(elapsedSeconds) / done : 0.0;
  const uint32_t remaining = done > total ? 0 : static_cast<uint32_t>((total - done) * perItem);
  return {elapsedSeconds * 100, remaining * 100};
}

std::string FileTimeStamp() {
  const auto since = plat::WallNow().time_since_epoch();
  const uint64_t ticks =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
  return std::to_string(ticks + kFileTimeEpochOffset);
}

std::string DurationText(uint32_t seconds) {
  char buffer[128] = {};
  std::snprintf(buffer, sizeof buffer, "%4d hour(s) %2d minute(s) %2d second(s)", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return buffer;
}

ScanDriver::ScanDriver(std::function<ods::ODSSettingsPtr()> current, ods::CStatistics& statistics,
                       NvmaConnection* session, plat::Handle globalStop, plat::Handle restart, ScanHooks hooks)
    : m_current(std::move(current)),
      m_statistics(statistics),
      m_session(session),
      m_globalStop(globalStop),
      m_restart(restart),
      m_hooks(std::move(hooks)) {}

ScanDriver::~ScanDriver() { ODScannerCleanup(0); }

bool ScanDriver::ODScannerInitialize() {
  NVTRACE("", TRACE_INFO, 1, "ODScannerInitialize()\n");
  std::lock_guard<std::mutex> guard(m_threadLock);
  m_thread = std::make_unique<SafeThread>();
  return m_thread != nullptr;
}

void ScanDriver::SignalToStopODScanning() {
  NVTRACE("", TRACE_INFO, 1, "SignalToStopODScanning()\n");
  std::lock_guard<std::mutex> guard(m_threadLock);
  if (m_thread) m_thread->SignalStop();
}

bool ScanDriver::StopODScanning() {
  NVTRACE("", TRACE_INFO, 1, "StopODScanning()\n");
  std::lock_guard<std::mutex> guard(m_threadLock);
  if (!m_thread || m_globalStop == nullptr || IsSet(m_globalStop)) return false;
  m_thread->SignalStop();
  return true;
}

bool ScanDriver::WaitForStopODScanning() {
  NVTRACE("", TRACE_INFO, 1, "WaitForStopODScanning()\n");
  plat::Handle handle = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_thread) handle = m_thread->GetHandle();
  }
  if (handle == nullptr) return false;
  return plat::WaitForSingle(handle, INFINITE) == WAIT_OBJECT_0;
}

bool ScanDriver::ODScannerCleanup(DWORD timeoutMs) {
  std::unique_ptr<SafeThread> thread;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    thread = std::move(m_thread);
  }
  if (!thread) return true;
  NVTRACE("", TRACE_INFO, 1, "ODScannerCleanup()\n");
  thread->Stop(timeoutMs);
  return thread->GetHandle() == nullptr || thread->IsFinished();
}

bool ScanDriver::GlobalStopSet() const { return IsSet(m_globalStop); }

std::string ScanDriver::ReadStamp(const char* oid, const char* name) {
  char value[kStampBytes] = {};
  const int32_t rc = ZbpGetPolicyStringW(session(), oid, value, sizeof value, "");
  if (rc != ZBP_OK || value[0] == '\0') {
    NVTRACE("", TRACE_WARNING, 1, "Couldn't read %s or it is empty.\n", name);
    return FileTimeStamp();
  }
  return value;
}

void ScanDriver::WriteCompletion(const std::string& start, const std::string& exStart) {
  NVTRACE("", TRACE_INFO, 1, "*** Set flag ODS start complete!\n");
  const std::pair<const char*, const std::string*> writes[] = {{oid::kOdsStartSignalAck, &start},
                                                               {oid::kOdsExStartSignalAck, &exStart}};
  for (const auto& [oid, value] : writes)
    if (ZbpSetPolicyStringW(session(), oid, value->c_str()) != ZBP_OK)
      NVTRACE("", TRACE_ERROR, 1, "Failed setting %s with error.\n", oid);
}

bool ScanDriver::StartODScanning(const ods::ODSSettingsPtr& settings) {
  NVTRACE("", TRACE_INFO, 1, "StartODScanning()\n");
  if (settings.isEmpty()) return false;
  const TaskKind kind = KindOf(*settings);
  const bool withSession = kind == TaskKind::Manual && session() != nullptr;
  std::string start, exStart;
  if (withSession) {
    start = ReadStamp(oid::kOdsStartSignal, "OdsStartSignal");
    exStart = ReadStamp(oid::kOdsExStartSignal, "OdsExStartSignal");
  }
  bool started = false;
  {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (!m_thread || GlobalStopSet()) {
      started = false;
    } else if (m_thread->GetHandle() == nullptr || m_thread->IsFinished()) {
      m_thread->Stop(0);
      {
        auto record = m_statistics.Lock();
        for (ods::ODSStoreCounters* c : {&record->Mailboxes, &record->PublicFolders}) c->EntriesTotal = c->EntriesDone = 0;
      }
      m_task = settings;
      m_kind = kind;
      m_withSession = withSession;
      started = m_thread->Start("Manual Scanner", &ScanDriver::ODScanMainThunk, this);
    } else {
      return true;  // a scan runs already
    }
  }
  if (!started) {
    if (kind == TaskKind::Scheduled) {
      noqueue::report_event(alerts::kScheduledFailed.severity, alerts::kScheduledFailed.id, 1, settings->TaskName);
    } else {
      const Alert<3>& failed = kind == TaskKind::Manual ? alerts::kManualFailed : alerts::kInitialFailed;
      noqueue::report_event(failed.severity, failed.id, 0);
      if (withSession) WriteCompletion(start, exStart);
    }
  }
  return started;
}

DWORD ScanDriver::ODScanMainThunk(SafeThreadStartInfo* info) {
  auto* driver = static_cast<ScanDriver*>(info->lpParam);
  return NvGuardedCall([&]() -> DWORD { return driver->ODScanMain(info->hStopEvent); });
}

// One scanner thread per kind of store, mailboxes first.
struct ScanDriver::Scanners {
  struct Kind {
    bool mailboxes;
    uint32_t mode;
    SafeThread thread;
    ScannerRun run;
    bool started = false;
    bool running = false;
    DWORD exitCode = 0;
  };
  Kind kinds[2];
  bool anyRunning() const { return kinds[0].running || kinds[1].running; }
};

// A task's phases: the start alert, the scanner threads, the progress passes
// until they end or a stop comes, their end within the stop budget, then the
// statistics, alert and report of its outcome.
DWORD ScanDriver::ODScanMain(plat::Handle stop) {
  // The task's record, taken before anything can start the next one.
  const ods::ODSSettingsPtr task = m_task;
  const TaskKind kind = m_kind;
  const bool withSession = m_withSession;
  const HRESULT enumerated = m_hooks.enumerate ? m_hooks.enumerate(m_globalStop) : S_OK;
  const uint32_t startTime = Now();
  AnnounceStart(*task, kind);

  Scanners scanners{{{true, task->Mailboxes.Mode, {}, {}}, {false, task->PublicFolders.Mode, {}, {}}}};
  bool succeeded = true;
  bool aborted = !StartScanners(scanners, task, stop, succeeded);
  if (!aborted) aborted = !WatchProgress(scanners, startTime, stop);
  EndScanners(scanners, stop);

  for (const Scanners::Kind& k : scanners.kinds)
    if (k.started && k.exitCode != 0) succeeded = false;
  const uint32_t notScanned = m_hooks.itemsNotScanned ? m_hooks.itemsNotScanned() : 0;
  if (FAILED(enumerated)) {
    NVTRACE("", TRACE_ERROR, 1, "The store enumeration failed: 0x%08X\n", static_cast<unsigned>(enumerated));
    succeeded = false;
  }
  if (notScanned != 0) {
    NVTRACE("", TRACE_ERROR, 1, "%u item(s) could not be scanned\n", notScanned);
    succeeded = false;
  }
  ReportOutcome(task, kind, withSession, startTime, notScanned,
                aborted ? Outcome::Aborted : succeeded ? Outcome::Finished : Outcome::Failed);

  plat::SetEvent(stop);
  plat::SleepMs(kScanEndPauseMs);
  plat::SetEvent(m_restart);
  plat::SleepMs(kRestartPauseMs);
  return 0;
}

void ScanDriver::AnnounceStart(const ods::ODSSettings& task, TaskKind kind) {
  NVTRACE("", TRACE_INFO, 1, "### Concurrent transaction count: %u\n", PoolSize(task));
  switch (kind) {
    case TaskKind::Scheduled:
      NVTRACE("", TRACE_INFO, 1, "Scheduled ODS\n");
      noqueue::report_event(alerts::kScheduledStarted, task.TaskName);
      break;
    case TaskKind::Manual:
      NVTRACE("", TRACE_INFO, 1, "Started by Administartor\n");
      noqueue::report_event(alerts::kManualStarted);
      break;
    case TaskKind::Initial:
      NVTRACE("", TRACE_INFO, 1, "Initial ODS\n");
      noqueue::report_event(alerts::kInitialStarted);
      break;
  }
}

// After the start pause: the transaction pool, then a scanner thread per
// kind of store the task scans. False when a stop or the pool ended it
// before any started; a scanner that cannot start fails the task.
bool ScanDriver::StartScanners(Scanners& scanners, const ods::ODSSettingsPtr& task, plat::Handle stop,
                               bool& succeeded) {
  if (plat::WaitForSingle(stop, kScanPauseMs) == WAIT_OBJECT_0) return false;
  if (m_hooks.createPool && !m_hooks.createPool(PoolSize(*task), stop, m_globalStop)) {
    NVTRACE("", TRACE_ERROR, 1, "ERROR: Couldn't create global task's pool!\n");
    return false;
  }
  m_statistics.Reset();
  m_statistics.Lock()->TaskID = task->TaskID;
  m_statistics.Flush();
  if (m_hooks.clearReport) m_hooks.clearReport();
  for (Scanners::Kind& k : scanners.kinds) {
    if (k.mode == 0) continue;
    if (!m_hooks.scanner) {
      NVTRACE("", TRACE_ERROR, 1, "No %s scanner is available: the task cannot scan them\n",
              k.mailboxes ? "mailbox" : "public folder");
      succeeded = false;
      continue;
    }
    m_statistics.Lock()->counters(k.mailboxes).StartTime = Now();
    k.exitCode = SafeThread::kExitFailed;
    k.run = {this, k.mailboxes, &m_hooks.scanner, task};
    k.started = k.running =
        k.thread.Start(k.mailboxes ? "MailBoxes Manual Scanner" : "PubFolders Manual Scanner", &ScannerThunk, &k.run);
    if (!k.started) succeeded = false;
  }
  for (Scanners::Kind& k : scanners.kinds)
    if (k.started && m_hooks.startCount) m_hooks.startCount(k.mailboxes, task, stop);
  return true;
}

// The progress passes: counters and estimates published until every
// scanner has ended. False when a stop came first.
bool ScanDriver::WatchProgress(Scanners& scanners, uint32_t startTime, plat::Handle stop) {
  while (scanners.anyRunning()) {
    uint32_t total = 0, done = 0;
    for (Scanners::Kind& k : scanners.kinds) {
      uint32_t messages = 0, roots = 0;
      if (m_hooks.count && k.started) m_hooks.count(k.mailboxes, messages, roots);
      auto record = m_statistics.Lock();
      ods::ODSStoreCounters& c = record->counters(k.mailboxes);
      if (k.running) {
        c.MessagesTotal = messages;
        total += messages;
        done += c.MessagesDone;
      }
      if (k.started) c.EntriesTotal = roots;
    }
    const uint32_t elapsed = Now() - startTime;
    const Progress progress = ProgressOf(elapsed, total, done);
    NVTRACE("", TRACE_INFO, 2, "@@@ Scanned Entry: %u, All entries: %u, Time per Entry: %g\n", done, total,
            done != 0 ? static_cast<double>(elapsed) / done : 0.0);
    NVTRACE("", TRACE_INFO, 2, "@@@ Elapsed Time: %u, Estimated Time: %u\n", elapsed, progress.remaining / 100);
    {
      auto record = m_statistics.Lock();
      record->ElapsedTime = progress.elapsed;
      record->RemainingTime = progress.remaining;
      if (m_hooks.itemsNotScanned) record->ItemsNotScanned = m_hooks.itemsNotScanned();
    }
    m_statistics.Flush();
    if (IsSet(stop) || GlobalStopSet()) return false;
    plat::Handle waits[4] = {stop, m_globalStop};
    DWORD count = 2;
    for (Scanners::Kind& k : scanners.kinds) {
      if (k.running && k.thread.IsFinished()) {
        k.exitCode = k.thread.Stop(0);
        k.running = false;
      }
      if (k.running) waits[count++] = k.thread.GetHandle();
    }
    plat::WaitForMultiple(count, waits, false, kProgressPassMs);
  }
  return true;
}

// Ends the scanner threads, then the message counters, all within the stop
// budget; a scanner that outlives it is left running, detached.
void ScanDriver::EndScanners(Scanners& scanners, plat::Handle stop) {
  const uint64_t deadline = plat::DeadlineAfter(kScannerStopBudgetMs);
  if (!scanners.anyRunning()) {
    plat::WaitForSingle(stop, kScanPauseMs);
  } else {
    for (Scanners::Kind& k : scanners.kinds)
      if (k.started) k.thread.SignalStop();
    for (Scanners::Kind& k : scanners.kinds) {
      if (!k.started) continue;
      // One that was still running keeps its exit code of -1.
      const DWORD code = k.thread.Stop(plat::RemainingMs(deadline));
      if (!k.running) k.exitCode = code;
      k.running = false;
      if (!k.thread.IsFinished()) {
        NVTRACE("", TRACE_ERROR, 1, "The %s scanner did not stop in time: it is left running\n",
                k.mailboxes ? "mailbox" : "public folder");
        m_scannersLeft = true;
      }
    }
  }
  if (m_hooks.stopCount) m_hooks.stopCount(plat::RemainingMs(deadline));
}

// The completion stamps (a task of the service's session), the final
// statistics, the outcome's alert and the task's report.
void ScanDriver::ReportOutcome(const ods::ODSSettingsPtr& task, TaskKind kind, bool withSession, uint32_t startTime,
                               uint32_t notScanned, Outcome outcome) {
  if (withSession) {
    const std::string start = ReadStamp(oid::kOdsStartSignal, "OdsStartSignal");
    const std::string exStart = ReadStamp(oid::kOdsExStartSignal, "OdsExStartSignal");
    NVTRACE("", TRACE_INFO, 1, "Start stamp : %s.\n", start.c_str());
    NVTRACE("", TRACE_INFO, 1, "ExStart stamp : %s.\n", exStart.c_str());
    WriteCompletion(start, exStart);
  }

  const uint32_t endTime = Now();
  const std::string startText = AscTime(startTime), endText = AscTime(endTime);
  const std::string duration = DurationText(endTime - startTime);
  {
    auto record = m_statistics.Lock();
    record->EndTime = endTime;
    record->ElapsedTime = (endTime - startTime) * 100;
    record->RemainingTime = 0;
    record->ItemsNotScanned = notScanned;
  }
  m_statistics.Flush();

  if (kind == TaskKind::Scheduled) {
    const Alert<4>& alert = outcome == Outcome::Aborted    ? alerts::kScheduledAborted
                            : outcome == Outcome::Finished ? alerts::kScheduledFinished
                                                           : alerts::kScheduledFailed;
    noqueue::report_event(alert, startText, endText, duration, task->TaskName);
  } else {
    const KindAlerts& a = kind == TaskKind::Manual ? kManualAlerts : kInitialAlerts;
    const Alert<3>& alert = outcome == Outcome::Aborted    ? a.aborted
                            : outcome == Outcome::Finished ? a.finished
                                                           : a.failed;
    NVTRACE("", TRACE_INFO, 1, "%s\n",
            outcome == Outcome::Aborted    ? "ODS aborted"
            : outcome == Outcome::Finished ? "ODS finished"
                                           : "ODS failed");
    noqueue::report_event(alert, startText, endText, duration);
  }
  if (m_hooks.createReport && !m_hooks.createReport(startTime, endTime, ResultCode(kind, outcome), task))
    NVTRACE("", TRACE_ERROR, 1, "g_odsReport->CreateReport() failed!\n");
}

}  // namespace velmoran::nvstrods
