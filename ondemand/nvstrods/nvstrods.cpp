#include "ondemand/nvstrods/nvstrods.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "foundation/agent/nvma_provider.h"
#include "foundation/alerts/alerts.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/modules/version_info.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/errortext.h"
#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/global_events.h"
#include "lib/service/storage/storage_filling.h"
#include "ondemand/common/ods_oids.h"
#include "ondemand/item_scan/scan_client.h"
#include "ondemand/nvstrods/alerts.h"
#include "ondemand/nvstrods/command_line.h"
#include "ondemand/nvstrods/policy_changes.h"
#include "platform/named/named.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "lib/directory/environment.h"
#include "lib/directory/store_folders.h"
#include "quarantine-client/quarantine_client.h"
#include "scan-client/manager/nvcip_startup.h"
#include "standins/exchange/store/ado.h"

namespace velmoran::nvstrods {

namespace {

// ---- logoff and shutdown ----

// The signal handler only writes the signal's number into a pipe; a thread
// answers it (what a console control handler does).
std::atomic<int> g_signalPipe{-1};

void OnSignal(int sig) {
  const int fd = g_signalPipe.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
  }
}

class ConsoleControl {
 public:
  bool Install(Process& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    m_read = fds[0];
    g_signalPipe = fds[1];
    m_thread = std::thread([this, &p] { Answer(p); });
    struct sigaction sa{};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGHUP, &sa, &m_oldHup) == 0 && ::sigaction(SIGTERM, &sa, &m_oldTerm) == 0;
  }
  void Remove() {
    if (!m_thread.joinable()) return;
    ::sigaction(SIGHUP, &m_oldHup, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    ::close(g_signalPipe.exchange(-1));
    m_thread.join();
    ::close(m_read);
  }

 private:
  // SIGHUP is a logoff; SIGTERM a shutdown, which also ends the process as
  // the stop event does: the running scan is stopped and the resident ends.
  void Answer(Process& p) {
    unsigned char sig = 0;
    while (::read(m_read, &sig, 1) == 1) {
      NVTRACE("", TRACE_WARNING, 1, "console_ctrl_handler working...\n");
      if (p.consoleMode && p.shutdownEvent != nullptr) plat::SetEvent(p.shutdownEvent);
      NVTRACE("", TRACE_INFO, 1, sig == SIGTERM ? "*** CTRL_SHUTDOWN_EVENT received\n" : "*** CTRL_LOGOFF_EVENT received\n");
      if (sig == SIGTERM && p.terminateEvent != nullptr) plat::SetEvent(p.terminateEvent);
    }
  }
  int m_read = -1;
  std::thread m_thread;
  struct sigaction m_oldHup{}, m_oldTerm{};
};
ConsoleControl g_consoleControl;

// ---- alerts outside a session ----

// Alert 15 comes when start-up failed, often before the agent provider
// registered: a short registration of its own then carries it.
void RaiseStartupFailed(Process& p, const std::string& text) {
  if (p.provider && p.provider->getSession() != nullptr) {
    noqueue::report_event(alerts::kStartupFailed, p.fileDescription, text);
    return;
  }
  NVMAProvider provider;
  provider.setAlertChannel([](HNVMAMODULE s, const char* n, const char* o) { return noqueue::report_init(s, n, o); },
                           [] { noqueue::report_close(); });
  if (provider.init(kModuleName, oid::kOnDemandScannerModule, false) && provider.getSession() != nullptr)
    noqueue::report_event(alerts::kStartupFailed, p.fileDescription, text);
  provider.cleanup();
}

bool StopEventSet() {
  const plat::Handle stop = plat::OpenNamedEvent(kServiceStopEventName);
  if (stop == nullptr) return false;
  const bool set = plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0;
  plat::CloseHandle(stop);
  return set;
}

void PrintBanner(Process& p) {
  const NvVersionInfo info(static_cast<plat::mod::HMODULE>(nullptr));
  if (const char* d = info.GetFileDescription()) p.fileDescription = d;
  const char* version = info.GetFileVersion() ? info.GetFileVersion() : "";
  const char* legal = info.GetLegalCopyright() ? info.GetLegalCopyright() : "";
  NVTRACE("", TRACE_INFO, 1, "%s, %s\n", p.fileDescription.c_str(), version);
  std::printf("%s, %s\n%s\n", p.fileDescription.c_str(), version, legal);
  std::fflush(stdout);
  std::string account;
  directory::GetCurrentUserName(account);
  NVTRACE("", TRACE_INFO, 1, "Working under '%s' account.\n", account.c_str());
}

// The scan client's settings as the on-demand scanner's own start takes
// them. An error-action row that cannot be read gives the store's
// defaults, which never let a failed scan through.
ods::ScanClientSettings ScanClientSettingsOf(Process& p) {
  ods::ScanClientSettings s;
  if (!p.settings) return s;
  p.settings->read(false);
  const NvmaConnection* c = p.connection();
  scanclient::ScanClientSettings read;
  scanclient::ReadScanClientSettings(*p.settings, c != nullptr ? c->session() : nullptr, read);
  s.serverAddress = read.servers;
  const int32_t port = p.settings->getScipSettings().talmirePort;
  s.serverPort = port > 0 ? static_cast<uint32_t>(port) : static_cast<uint32_t>(kDefaultScanServerPort);
  s.directMode = read.directMode;
  s.sharedMemoryKb = read.sharedMemoryKB;
  s.reconnectInterval = read.reconnectIntervalSec;
  s.connectionTimeout = read.connectionTimeoutSec;
  s.tempDirectory = read.workingDirectory;
  s.errorActions = read.errorActionsRead ? read.errorActions : CSettings::kDefaultScipActions;
  return s;
}

}  // namespace

Process::Process() = default;
Process::~Process() = default;

NvmaConnection* Process::connection() const { return provider; }

// ---- parts ----

bool TaskQueuePart::start() {
  NVTRACE("", TRACE_INFO, 1, "_initialize0()\n");
  return m_p.queue.CreateQueue();
}

void TaskQueuePart::stop() { m_p.queue.Close(); }

bool ProcessObjectsPart::start() {
  NVTRACE("", TRACE_INFO, 1, "_initialize1()\n");
  if (!m_p.queue.CreateMarker()) return false;
  m_p.restartEvent = plat::CreateEvent(true, false);
  m_p.terminateEvent = plat::CreateEvent(true, false);
  if (m_p.restartEvent == nullptr || m_p.terminateEvent == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CreateEvent(g_hRestartEvent) failed with error 0x%08X\n", plat::GetLastError());
    return false;
  }
  if (m_p.consoleMode) {
    NVTRACE("", TRACE_INFO, 1, "Create global STOP and SHUTDOWN event objects\n");
    m_p.stopEvent = plat::CreateEvent(true, false);
    if (m_p.stopEvent == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "CreateEvent(g_hStopEvent) failed with error 0x%08X\n", plat::GetLastError());
      return false;
    }
    m_p.shutdownEvent = plat::CreateEvent(true, false);
    if (m_p.shutdownEvent == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "CreateEvent(g_hShutdownEvent) failed with error 0x%08X\n", plat::GetLastError());
      return false;
    }
  } else {
    NVTRACE("", TRACE_INFO, 1, "Open global STOP and SHUTDOWN event objects\n");
    m_p.stopEvent = plat::OpenNamedEvent(kServiceStopEventName);
    if (m_p.stopEvent == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "OpenEvent(g_hStopEvent) failed with error 0x%08X\n", plat::GetLastError());
      return false;
    }
    m_p.shutdownEvent = plat::OpenNamedEvent(kServiceShutdownEventName);
    if (m_p.shutdownEvent == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "OpenEvent(g_hShutdownEvent) failed with error 0x%08X\n", plat::GetLastError());
      return false;
    }
  }
  NVTRACE("", TRACE_INFO, 1, "Setting console_ctrl_handler...\n");
  if (!g_consoleControl.Install(m_p)) NVTRACE("", TRACE_ERROR, 1, "Couldn't set console_ctrl_handler\n");
  if (!initLangSupport()) {
    NVTRACE("", TRACE_ERROR, 1, "Failed initializing localization support\n");
    return false;
  }
  setUserLanguage(oid::kProductArea, "eng");
  NVTRACE("", TRACE_INFO, 1, "  Initializing OID -> name mapping\n");
  if (!loadOIDNamesTable())
    NVTRACE("", TRACE_WARNING, 1, "OID -> name mapping will not work (loading resource failed)\n");
  return true;
}

void ProcessObjectsPart::stop() {
  termLangSupport();
  g_consoleControl.Remove();
  for (plat::Handle* h : {&m_p.stopEvent, &m_p.shutdownEvent, &m_p.restartEvent, &m_p.terminateEvent}) {
    if (*h != nullptr) plat::CloseHandle(*h);
    *h = nullptr;
  }
}

SettingsPart::SettingsPart(Process& p)
    : SettingsStorePart({.startTrace = "_initialize2()\n",
                         .settings = {.publish =
                                          [&p](CSettings* made) {
                                            p.settings = made;
                                            g_theSettings = made;
                                          }},
                         .statistics = {.publish = [&p](ods::CStatistics* made) { p.statistics = made; }},
                         .dropping = [&p] { p.tasks.reset(); }}) {}

SettingsPart::~SettingsPart() = default;

namespace {

// The scanner's own reactions to agent messages: policy changes, which
// reach the running parts.
NVMASTATUS OnAgentMessage(HNVMAMSG msg) {
  if (NVMAGetMessageID(msg) != CHN_POLICY_CHANGED) return NVMA_OK;
  if (program::PartList* parts = program::RunningParts()) OnPolicyChanged(msg, *parts);
  return NVMA_OK;
}

}  // namespace

AgentProviderPart::AgentProviderPart(Process& p, const SettingsPart& settings)
    : program::AgentProviderPart(
          {.sourceName = kModuleName,
           .sourceOid = oid::kOnDemandScannerModule,
           .attach =
               [&p, &settings](NVMAProvider& made) {
                 p.provider = &made;
                 settings.attach(made);
                 made.setAlertChannel(
                     [](HNVMAMODULE s, const char* n, const char* o) { return noqueue::report_init(s, n, o); },
                     [] { noqueue::report_close(); });
                 p.tasks = std::make_unique<TaskSettingsStore>(&made, p.settings);
                 ods::ODSReport::Environment report;
                 report.statistics = p.statistics;
                 report.provider = &made;
                 report.setTaskReport = [&p](const std::string& taskId, const std::string& file) {
                   if (p.tasks) p.tasks->SetTaskReport(taskId, file);
                 };
                 p.report = std::make_unique<ods::ODSReport>(std::move(report));
                 // The report's transfer statuses first, then the scanner's
                 // own messages.
                 made.setCallback([&made](HNVMAMSG msg) -> NVMASTATUS {
                   return ods::OnNvmaMessage(msg, made, &OnAgentMessage);
                 });
               },
           .cleanedUp =
               [&p](NVMAProvider& made) {
                 p.report.reset();
                 made.attachSettings<CSettings>(nullptr);
                 made.attachStatistics<ods::CStatistics>(nullptr);
                 p.tasks.reset();
                 p.provider = nullptr;
               }}) {}

ScanClientPart::ScanClientPart(Process& p)
    : scanclient::ScanClientPart({.start = [&p] { return ods::StartScanClient(ScanClientSettingsOf(p)); },
                                  .stop = [] { ods::StopScanClient(); }}),
      m_p(p) {}

std::vector<program::PolicyOid> ScanClientPart::policyOids() const {
  return program::DeclaredOids(scanclient::kScanClientPolicyRows);
}

void ScanClientPart::policyChanged(const std::vector<std::string>& oids) {
  // The scan client's steps with the scanner's own settings copy.
  class Steps : public scanclient::IScanClientFollowUp {
   public:
    explicit Steps(Process& p) : m_p(p) {}
    void UpdateErrorActions() override { ods::UpdateScanErrorActions(ScanClientSettingsOf(m_p)); }
    void UpdateParams() override { ods::UpdateScanClientParams(ScanClientSettingsOf(m_p)); }
    void UpdateServers(bool paramsChanged) override {
      ods::UpdateScanServers(ScanClientSettingsOf(m_p), paramsChanged);
    }

   private:
    Process& m_p;
  } steps(m_p);
  ApplyScanClientChange(oids, steps);
}

bool ScanThreadPart::start() {
  TaskSettingsStore* tasks = m_p.tasks.get();
  auto driver = std::make_unique<ScanDriver>([tasks] { return tasks->GetODSSettings(); }, *m_p.statistics,
                                             m_p.connection(), m_p.stopEvent, m_p.restartEvent, m_hooks);
  {
    std::lock_guard<std::mutex> guard(m_driverLock);
    m_p.driver = std::move(driver);
  }
  if (!m_p.driver->ODScannerInitialize()) {
    NVTRACE("", TRACE_ERROR, 1, "ODScannerInitialize() failed\n");
    return false;
  }
  if (m_p.consoleMode) noqueue::report_event(alerts::kConsoleStarted, m_p.fileDescription);
  return true;
}

void ScanThreadPart::stop() {
  NVTRACE("", TRACE_INFO, 1, "cleanup()\n");
  const uint64_t deadline = plat::DeadlineAfter(m_p.consoleMode ? kConsoleCleanupBudgetMs : kCleanupBudgetMs);
  if (!m_p.driver) return;
  m_p.driver->SignalToStopODScanning();
  plat::SleepMs(0);
  const bool ended = m_p.driver->ODScannerCleanup(plat::RemainingMs(deadline));
  if (m_p.consoleMode) noqueue::report_event(alerts::kConsoleStopped, m_p.fileDescription);
  if (ended && !m_p.driver->ScannersLeftRunning()) {
    std::lock_guard<std::mutex> guard(m_driverLock);
    m_p.driver.reset();
    return;
  }
  // A scan thread or scanner past its stop budget still uses the driver,
  // the store scan, the scan and quarantine clients and the statistics:
  // none of them is freed. The process ends here, without the clean-up of
  // the other parts (what they hold is the system's to release).
  NVTRACE("", TRACE_ERROR, 1, "A scan thread did not stop in time: the process ends without its clean-up\n");
  DebugClose();
  std::fflush(nullptr);
  std::_Exit(0);
}

std::vector<program::PolicyOid> ScanThreadPart::policyOids() const { return program::DeclaredOids(kStopCommandRows); }

void ScanThreadPart::policyChanged(const std::vector<std::string>& /*oids*/) {
  Process& p = m_p;
  ApplyStopCommand([this, &p] {
    std::lock_guard<std::mutex> guard(m_driverLock);
    if (p.driver) p.driver->StopODScanning();
  });
}

// ---- the resident loop ----

namespace {

// Marks each newly queued task postponed and names it in alert 172 (its
// settings read) on a thread of its own, so that the main thread takes the
// next hand-over at once. The destructor notes what is left first.
class QueuedTaskNotes {
 public:
  explicit QueuedTaskNotes(Process& p) : m_p(p), m_thread([this] { Work(); }) {}
  ~QueuedTaskNotes() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_end = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  QueuedTaskNotes(const QueuedTaskNotes&) = delete;
  QueuedTaskNotes& operator=(const QueuedTaskNotes&) = delete;

  void Add(const std::string& taskId) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_ids.push_back(taskId);
    }
    m_changed.notify_all();
  }
  // Returns once every task added so far is noted.
  void Drain() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [this] { return m_ids.empty() && !m_busy; });
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      m_changed.wait(lock, [this] { return m_end || !m_ids.empty(); });
      if (m_ids.empty()) return;
      const std::string taskId = std::move(m_ids.front());
      m_ids.pop_front();
      m_busy = true;
      lock.unlock();
      Note(taskId);
      lock.lock();
      m_busy = false;
      m_changed.notify_all();
    }
  }
  void Note(const std::string& taskId) {
    m_p.tasks->SetTaskPostponed(taskId, true);
    TaskSettingsStore temporary(m_p.connection(), m_p.settings);
    if (temporary.ReadODSSettings(taskId)) {
      const ods::ODSSettingsPtr s = temporary.GetODSSettings();
      NVTRACE("", TRACE_INFO, 1, "=== TaskName : %s\n", s->TaskName.c_str());
      noqueue::report_event(alerts::kTaskQueued, s->TaskName);
    } else {
      NVTRACE("", TRACE_ERROR, 1, "ReadODSSettings() failed!\n");
    }
  }

  Process& m_p;
  std::mutex m_lock;  // guards the three below
  std::condition_variable m_changed;
  std::deque<std::string> m_ids;
  bool m_busy = false;
  bool m_end = false;
  std::thread m_thread;
};

bool Ending(const Process& p) {
  return plat::WaitForSingle(p.stopEvent, 0) == WAIT_OBJECT_0 ||
         plat::WaitForSingle(p.terminateEvent, 0) == WAIT_OBJECT_0;
}

// Starts the current task; false ends the loop (its settings could not be
// read, or the process is ending).
bool StartTask(Process& p, const std::string& taskId) {
  if (Ending(p)) return false;
  NVTRACE("", TRACE_INFO, 1, "=== Run (S)ODS's task with TaskID: %s\n", taskId.c_str());
  if (!p.settings->read(true) || !p.tasks->ReadODSSettings(taskId)) {
    NVTRACE("", TRACE_ERROR, 1, "Error reading settings for task id %s\n", taskId.c_str());
    return false;
  }
  const ods::ODSSettingsPtr settings = p.tasks->GetODSSettings();
  if (settings->InitialScanning && taskId.empty()) {
    // Tasks handed over meanwhile are queued, not refused (the desk takes
    // them).
    const plat::Handle waits[2] = {p.stopEvent, p.terminateEvent};
    if (plat::WaitForMultiple(2, waits, false, kInitialScanWaitMs) != WAIT_TIMEOUT) return true;
    if (p.driver->StartODScanning(settings)) {
      p.tasks->ResetInitialScanningFlag();
    } else {
      NVTRACE("", TRACE_ERROR, 1, "=== Start Initial Scanning failed!\n");
      plat::SetEvent(p.restartEvent);
    }
  } else if (!p.driver->StartODScanning(settings)) {
    NVTRACE("", TRACE_ERROR, 1, "=== Start (S)ODS task failed! TaskID: %s\n", taskId.c_str());
    plat::SetEvent(p.restartEvent);
  }
  return true;
}

}  // namespace

void run(Process& p, const std::string& taskId) {
  NVTRACE("", TRACE_INFO, 1, "run()\n");
  NVTRACE("", TRACE_INFO, 1, "On-Demand scanner are up. Working and waiting for stop signal...\n");
  QueuedTaskNotes notes(p);
  HandOverDesk desk(p.queue, taskId, [&notes](const std::string& queued) { notes.Add(queued); });
  std::string current = taskId;
  if (!StartTask(p, current)) return;
  for (;;) {
    const plat::Handle waits[3] = {p.stopEvent, p.terminateEvent, p.restartEvent};
    const DWORD w = plat::WaitForMultiple(3, waits, false, INFINITE);
    if (w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1) {
      NVTRACE("", TRACE_INFO, 1,
              w == WAIT_OBJECT_0 ? "=== Global Stop Signal has been gotten.\n" : "=== Termination signal received.\n");
      // The scan stops on the global stop event by itself; a termination
      // stops it as that event would.
      if (w == WAIT_OBJECT_0 + 1) p.driver->SignalToStopODScanning();
      p.driver->WaitForStopODScanning();
      return;
    }
    if (w == WAIT_OBJECT_0 + 2) {
      NVTRACE("", TRACE_INFO, 1, "=== ODS Restart Signal has been gotten.\n");
      p.driver->WaitForStopODScanning();
      if (p.driver->ScannersLeftRunning()) {
        // Its scanners still use the objects the next task would use.
        NVTRACE("", TRACE_ERROR, 1, "=== A scanner of the last task is still running: no further task starts\n");
        return;
      }
      if (!desk.Next(current)) return;
      notes.Drain();  // its postponed mark is set before it is cleared
      p.tasks->SetTaskPostponed(current, false);
      plat::ResetEvent(p.restartEvent);
      if (!StartTask(p, current)) return;
      continue;
    }
    NVTRACE("", TRACE_ERROR, 1, "WaitForMultipleObjects() failed : (0x%08X)\n", plat::GetLastError());
    return;
  }
}

// ---- the public-folder listing ----

namespace {

HRESULT CollectFolder(const char* /*name*/, const char* url, exchange::ado::Connection*, void* context) {
  const std::string_view u = url != nullptr ? url : "";
  const size_t root = std::string_view(directory::kPublicFoldersRoot).size();
  if (u.size() > root) static_cast<std::string*>(context)->append(u.substr(root)).append("\n");
  return S_OK;
}

}  // namespace

int WritePublicFolderList() {
  // The credentials come on standard input; the store here needs none.
  std::string ignored;
  char c = 0;
  while (ignored.size() < kMaxCredentialBytes && std::cin.get(c) && c != '\n') ignored += c;
  ignored.assign(ignored.size(), '\0');
  std::string text;
  const HRESULT hr = directory::EnumFoldersTree(&CollectFolder, 0, &text);
  // The walk ends on the record set's end-of-records code.
  if (FAILED(hr) && hr != exchange::ado::ADO_E_NO_CURRENT_RECORD) {
    NVTRACE("", TRACE_ERROR, 1, "Public folder enumeration failed: 0x%08X\n", static_cast<unsigned>(hr));
    return 0;
  }
  const std::filesystem::path dir = plat::ExecutableDir();
  const std::filesystem::path target = dir / storage::kPublicFolderListFile;
  const std::filesystem::path temporary = dir / (std::string(storage::kPublicFolderListFile) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    const std::vector<uint8_t> bytes = plat::Utf8ToUtf16LeBytes(text, false);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return 0;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) NVTRACE("", TRACE_ERROR, 1, "Couldn't write %s: %s\n", target.c_str(), ec.message().c_str());
  return 0;
}

// ---- the process ----

namespace {

// Banner, the command line and the hand-over: Run once the process is to
// become the resident.
program::Command ReadCommand(Process& p, int argc, char** argv) {
  using Verb = program::Command::Verb;
  CrashHandlerInit(nullptr, kDebugKey);
  NVTRACE("", TRACE_INFO, 1, "main()\n");
  ::setpriority(PRIO_PROCESS, 0, -5);  // raised where the account may
  PrintBanner(p);
  CommandLine line;
  std::string console;
  const bool accepted = parse_cmd_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), line, console);
  std::fputs(console.c_str(), stdout);
  std::fflush(stdout);
  p.consoleMode = line.consoleMode;
  if (!accepted) {
    NVTRACE("", TRACE_ERROR, 1, "Parsing ods' command line failed!\n");
    return {Verb::Exit, kExitRejected};
  }
  if (line.noTaskOption) {
    NVTRACE("", TRACE_ERROR, 1, "The scheduled task id hasn't been included into ods command line.\n");
    return {Verb::Exit, kExitRejected};
  }
  if (line.taskId == kListingRequestTaskId) return {Verb::Exit, WritePublicFolderList()};
  if (!line.taskId.empty()) {
    const SubmitResult submitted = SubmitTaskToQueue(line.taskId);
    if (submitted == SubmitResult::Acknowledged) {
      NVTRACE("", TRACE_INFO, 1, "=== TaskID [%s] has been seccessfully submited.\n", line.taskId.c_str());
      return {Verb::Exit, kExitHandedOver};
    }
    if (submitted == SubmitResult::NotAcknowledged) {
      // A resident that is still there did not take it: fail rather than
      // scan beside it. One that ended meanwhile leaves the place free.
      const plat::Handle marker = plat::OpenNamedMutex(kOnDemandScanMutexName);
      if (marker != nullptr) {
        plat::CloseHandle(marker);
        NVTRACE("", TRACE_ERROR, 1, "=== TaskID [%s] was not taken by the resident scanner.\n", line.taskId.c_str());
        return {Verb::Exit, kExitHandOverFailed};
      }
    }
  }
  p.taskId = line.taskId;
  return {Verb::Run};
}

}  // namespace

program::FrameHooks NvstrodsHooks(Process& p) {
  return {.traceLog = {.file = "nvstrods.log", .debugKey = kDebugKey},
          .command = [&p](int argc, char** argv) { return ReadCommand(p, argc, argv); },
          .startFailed =
              [&p] {
                char text[251] = {};
                NvFormatErrorText(NV_FACILITY_SYSTEM, static_cast<int32_t>(plat::GetLastError()), text, sizeof text);
                if (!StopEventSet()) RaiseStartupFailed(p, text);
                NVTRACE("", TRACE_ERROR, 1, "Initialization failed with error 0x%08X\n", static_cast<unsigned>(E_FAIL));
                return kExitStartupFailed;
              },
          .serve =
              [&p] {
                run(p, p.taskId);
                return 0;
              },
          .ended = [] { NVTRACE("", TRACE_INFO, 1, "Cleanup was successfully finished.\n"); },
          .finish =
              [](const program::Command&, int code) {
                CrashHandlerCleanup();
                return code;
              },
          .failedTrace = "main() FAILED DOWN!!!\n"};
}

}  // namespace velmoran::nvstrods
