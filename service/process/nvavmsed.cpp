#include "service/process/nvavmsed.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/modules/version_info.h"
#include "foundation/program/verbs.h"
#include "foundation/statistics/statistics.h"
#include "foundation/svc/service_install.h"
#include "foundation/svc/svc.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "lib/service/transport_agent/agent_script.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "service/process/command_line.h"
#include "service/process/service_state.h"

namespace velmoran::nvavmsed {

namespace {

constexpr const char* kModule = "";
constexpr DWORD kStorageWaitSliceMs = 5000;
constexpr DWORD kMainLoopSliceMs = 60000;
// Seconds from 1601 to 1970: the log name counts from 1601.
constexpr uint64_t kEpochDifferenceSeconds = 11644473600ull;

std::string LogFileName() {
  const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr)) + kEpochDifferenceSeconds;
  char name[32];
  std::snprintf(name, sizeof name, "nvavmsed_%08X.log", static_cast<unsigned>(seconds & 0xFFFFFFFFu));
  return name;
}

void print_banner() {
  const NvVersionInfo version(static_cast<plat::mod::HMODULE>(nullptr));
  auto text = [](const char* s) { return s != nullptr ? s : ""; };
  SetProductName(text(version.GetProductName()));
  NVTRACE(kModule, TRACE_INFO, 1, "%s, %s\n", text(version.GetFileDescription()), text(version.GetFileVersion()));
  std::printf("%s, %s\n%s\n", text(version.GetFileDescription()), text(version.GetFileVersion()),
              text(version.GetLegalCopyright()));
  std::fflush(stdout);
}

// The command line as the frame takes it; `line` keeps the account and the
// password an install names.
program::Command parse_cmd_line(int argc, char** argv, CommandLine& line) {
  using Verb = program::Command::Verb;
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "nvavmsed";
  std::string options;
  for (int i = 1; i < argc; ++i) options += std::string(" ") + argv[i];
  NVTRACE(kModule, TRACE_INFO, 1, "Cmdline = %s\n", MaskPasswords(program + options).c_str());
  NVTRACE(kModule, TRACE_INFO, 1, "Options = %s\n", MaskPasswords(options).c_str());
  line = ParseOptions(options);
  g_bConsoleMode = line.console;
  switch (line.action) {
    case CommandLine::Action::Run:
      return {g_bConsoleMode ? Verb::Run : Verb::Service};
    case CommandLine::Action::Usage:
      std::fputs(UsageText(program).c_str(), stdout);
      return {Verb::Exit, 0};
    case CommandLine::Action::Install:
      return {Verb::Install, 0, line.hasAccount ? line.account.c_str() : nullptr,
              line.hasPassword ? line.password.c_str() : nullptr};
    case CommandLine::Action::Remove: return {Verb::Remove, 0};
    case CommandLine::Action::Script:
      RunTransportAgentInstall();
      return {Verb::Exit, 0};
    case CommandLine::Action::Unknown:
      std::fputs("Error: Unknown command line parameter\n", stdout);
      return {Verb::Exit, 0};
  }
  return {Verb::Exit, 0};
}

// Crash handling (the frame takes the signals).
void initialize() {
  CrashHandlerInit(nullptr, kDebugKey);
  SetSeExceptionReporter([](const SE_Exception& e) { ::report_se_exception(e); });
}

// ---- the service's life ----

void SetDebugPrivileges() {}  // a root service holds every privilege already

// The parts' steps under the exception guard; false when one threw.
bool Guarded(const std::function<bool()>& step) {
  const SeTranslatorFunction previous = SeTranslatorInstall();
  bool done = false;
  try {
    done = step();
  } catch (const SE_Exception& e) {
    ::report_se_exception(e);
  } catch (...) {
    NVTRACE(kModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
  }
  SeTranslatorRestore(previous);
  return done;
}

void run_service_threads(const NvavmsedProgram& program) {
  NVTRACE(kModule, TRACE_INFO, 1, "Starting VLT service...\n");
  if (SMStartService(kQuarantineManagerService, !IsStopSignalled(0)) == 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "Start VLT service failed!\n");
  if (program.threads == nullptr || !program.threads->startControl()) {
    NVTRACE(kModule, TRACE_WARNING, 1, "'%s' thread failed to start\n", "ControlThread");
    g_bServiceReady = true;
    if (program.registerHooks) program.registerHooks();
  }
  if (program.threads != nullptr) program.threads->startCleaner();

  NVTRACE(kModule, TRACE_INFO, 1, "All components are up. Report to administrator the product is started...\n");
  if (g_theStatistics != nullptr) g_theStatistics->setStatus(2);
  report_event(service_alerts::kServiceStarted, ProductName());
  while (!IsStopSignalled(kMainLoopSliceMs)) {
  }
  if (program.threads != nullptr) program.threads->signalStop();
  ReportStatus(plat::svc::SERVICE_STOP_PENDING, kThreadsStopWaitHintMs);
  if (program.threads != nullptr) program.threads->stop();
}

void shut_down(const NvavmsedProgram& program) {
  SetStopEvents();
  ReportStatus(plat::svc::SERVICE_STOP_PENDING, kShutDownWaitHintMs);
  program.classes.stop();
  program.application.stop();
  plat::SleepMs(1000);
  const plat::Handle shutdown = g_hShutdownEvent.load();
  if (shutdown != nullptr && plat::WaitForSingle(shutdown, 0) == WAIT_OBJECT_0) {
    NVTRACE(kModule, TRACE_INFO, 1, "System is shutting down\n");
    return;
  }
  ReportStatus(plat::svc::SERVICE_STOP_PENDING, kShutDownWaitHintMs);
  if (program.unregisterHooks) program.unregisterHooks();
  ReportStatus(plat::svc::SERVICE_STOP_PENDING, kShutDownWaitHintMs);
  SMStopService(kQuarantineManagerService, false);
}

// Asks the service manager to stop this service (it ends without having
// been asked to).
void StopSelf() {
  if (plat::svc::OpenSCManager() != ERROR_SUCCESS) return;
  plat::svc::SERVICE_STATUS status;
  (void)plat::svc::ControlService(kServiceName, plat::svc::SERVICE_CONTROL_STOP, status);
  plat::SleepMs(1000);
}

// A stop or shutdown control: the stop events, and at a system shutdown of
// an automatically started service the shutdown event first.
void StopControl(DWORD control) {
  if (control == plat::svc::SERVICE_CONTROL_SHUTDOWN) {
    const int start = get_service_start_type(kServiceName);
    if (start != -1 && start != static_cast<int>(plat::svc::SERVICE_DEMAND_START) &&
        start != static_cast<int>(plat::svc::SERVICE_DISABLED)) {
      NVTRACE(kModule, TRACE_INFO, 1, "SETEVENT(g_hShutdownEvent)\n");
      SetIfOpen(g_hShutdownEvent);
    }
  }
  NVTRACE(kModule, TRACE_INFO, 1, "SETEVENT(g_hServStopEvent)\n");
  SetStopEvents();
}

// The life's hooks: start-up, the service's body, shut_down and cleanup.
void SetLifeHooks(program::FrameHooks& h, const NvavmsedProgram& program) {
  h.starting = [] {
    NVTRACE(kModule, TRACE_INFO, 1, "Starting up...\n");
    intercept_invoke_watson();
    g_bServiceReady = false;
    ResetStartupStep();
  };
  h.startFrame = [](const std::function<bool()>& start) {
    const bool started = Guarded(start);
    if (!started) StartupFailed(StartupStep::Other);  // keeps a step recorded before
    return started;
  };
  h.startFailed = [] {
    NVTRACE(kModule, TRACE_ERROR, 1, "Fatal error: Couldn't start up\n");
    return static_cast<int>(FailedStartupStep());
  };
  h.serve = [&program] {
    int result = 0;
    SetDebugPrivileges();
    ReportStatus(plat::svc::SERVICE_RUNNING, 0);
    if (WaitForGlobalStorage(program.storage))
      program.body ? program.body() : run_service_threads(program);
    else if (!IsStopSignalled(0))
      result = static_cast<int>(StartupStep::FirstEnumeration);
    if (!IsStopSignalled(0) && !g_bConsoleMode) StopSelf();
    return result;
  };
  h.stopping = [&program] {
    shut_down(program);
    // The cleanup: the parts stop after the stopping alert.
    SetStopEvents();
    ReportStatus(plat::svc::SERVICE_STOP_PENDING, kCleanupWaitHintMs);
    report_event(service_alerts::kServiceStopping, ProductName());
  };
  h.stopFrame = [](const std::function<void()>& stop) {
    Guarded([&stop] {
      stop();
      return true;
    });
  };
  h.ended = [] {
    ReportStatus(plat::svc::SERVICE_STOP_PENDING, kCleanupWaitHintMs);
    NVTRACE(kModule, TRACE_INFO, 1, "done...\n");
  };
  h.lifeFailedTrace = "EXCEPTION!\n";
}

}  // namespace

bool WaitForGlobalStorage(const StorageHooks& storage) {
  while (!IsStopSignalled(0)) {
    uint32_t mailboxPolls = 0, folderPolls = 0;
    if (!storage.pollCounters || !storage.pollCounters(mailboxPolls, folderPolls)) {
      NVTRACE(kModule, TRACE_ERROR, 1, "p_store = NULL\n");
      return false;
    }
    if (mailboxPolls != 0 && folderPolls != 0) {
      NVTRACE(kModule, TRACE_INFO, 1, "GlobalStorage first enumerating finished\n");
      return true;
    }
    IsStopSignalled(kStorageWaitSliceMs);
  }
  NVTRACE(kModule, TRACE_INFO, 1, "STOP signaled\n");
  return false;
}

DWORD main_generic(const NvavmsedProgram& program) {
  program::FrameHooks hooks;
  SetLifeHooks(hooks, program);
  return static_cast<DWORD>(
      program::RunLife({.name = kServiceName, .parts = program.parts, .hooks = std::move(hooks)}));
}

program::FrameHooks NvavmsedHooks(const NvavmsedProgram& program) {
  program::FrameHooks hooks{
      .traceLog = {.file = LogFileName(), .debugKey = kDebugKey},
      .signals = {.stop = &SetStopEvents, .askAtTerminal = true, .consoleOnly = true},
      .serviceTexts = {.serviceName = kServiceName, .displayName = kDisplayName, .dependencies = kDependencies},
      .service = {.startWaitHintMs = kRegisterWaitHintMs,
                  .stopWaitHintMs = kStopControlWaitHintMs,
                  .stop = &StopControl},
  };
  auto line = std::make_shared<CommandLine>();
  hooks.command = [line](int argc, char** argv) -> program::Command {
    print_banner();
    const program::Command command = parse_cmd_line(argc, argv, *line);
    if (command.verb != program::Command::Verb::Run && command.verb != program::Command::Verb::Service)
      return command;
    initialize();
    if (command.verb == program::Command::Verb::Run) {
      std::fputs(kServiceName, stdout);
      std::fflush(stdout);
    }
    return command;
  };
  SetLifeHooks(hooks, program);
  hooks.finish = [](const program::Command& command, int code) {
    using Verb = program::Command::Verb;
    if (command.verb != Verb::Run && command.verb != Verb::Service) return code;
    CrashHandlerCleanup();
    // A console run that could not start says so in its exit code.
    return command.verb == Verb::Run ? code : 0;
  };
  return hooks;
}

}  // namespace velmoran::nvavmsed
