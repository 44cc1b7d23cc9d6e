#include "foundation/program/program_frame.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <thread>

#include "foundation/svc/service_install.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

namespace {

std::atomic<PartList*> g_running{nullptr};
std::atomic<plat::svc::SERVICE_STATUS_HANDLE> g_serviceStatus{0};

// Marks the frame's parts as the running ones for the scope.
class Running {
 public:
  explicit Running(PartList& parts) { g_running = &parts; }
  ~Running() { g_running = nullptr; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

bool StartUp(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  const auto start = [&] { return (!h.loads || frame.parts.load()) && frame.parts.start(); };
  return h.startFrame ? h.startFrame(start) : start();
}

void ShutDown(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  const auto stop = [&] {
    frame.parts.stop();
    if (h.loads) frame.parts.unload();
  };
  if (h.stopFrame)
    h.stopFrame(stop);
  else
    stop();
}

// ---- the edges ----

// The trace log, open for the scope.
class TraceLogOpen {
 public:
  explicit TraceLogOpen(const TraceLog& log) : m_open(!log.file.empty()) {
    if (!m_open) return;
    if (log.narrow) DebugSetForm(TraceForm::Narrow);
    DebugSetLogFile(log.file.c_str(), log.mode);
    DebugReadRegistryConfig(log.debugKey);
  }
  ~TraceLogOpen() {
    if (m_open) DebugClose();
  }
  TraceLogOpen(const TraceLogOpen&) = delete;
  TraceLogOpen& operator=(const TraceLogOpen&) = delete;

 private:
  bool m_open;
};

// Reads keys without echo until 'y' or 'n' (a bell for any other key); end
// of input counts as 'n'.
bool AskToQuit() {
  std::fputs("\a\nInterrupted from console. Quit program? [Y/N]", stdout);
  std::fflush(stdout);
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key = 'n';
  for (;;) {
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1) break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == 'y' || c == 'n') {
      key = c;
      break;
    }
    std::fputc('\a', stdout);
    std::fflush(stdout);
  }
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::printf("%c\n", key);
  std::fflush(stdout);
  return key == 'y';
}

// The stop signals, blocked from the start; a thread of the frame takes
// them while the program runs. SIGUSR2, blocked too, ends that thread.
class SignalWatch {
 public:
  explicit SignalWatch(const FrameHooks& hooks) : m_hooks(hooks) {
    if (!m_hooks.signals.stop) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    const sigset_t set = Watched();
    m_blocked = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
  }
  ~SignalWatch() { end(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void watch(bool service) {
    if (!m_blocked) return;
    if (service && m_hooks.signals.consoleOnly) {
      const sigset_t stops = Stops();
      pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
      return;
    }
    m_thread = std::thread([this] { take(); });
  }

  void end() {
    if (!m_thread.joinable()) return;
    m_ending = true;
    pthread_kill(m_thread.native_handle(), SIGUSR2);
    m_thread.join();
  }

 private:
  static sigset_t Stops() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    return set;
  }
  static sigset_t Watched() {
    sigset_t set = Stops();
    sigaddset(&set, SIGUSR2);
    return set;
  }

  void take() {
    const sigset_t set = Watched();
    int sig = 0;
    while (sigwait(&set, &sig) == 0) {
      if (sig == SIGUSR2) {
        if (m_ending) return;
        continue;
      }
      NVTRACE(m_hooks.traceModule, TRACE_INFO, 1, "Signal %d received\n", sig);
      if (sig == SIGINT && m_hooks.signals.askAtTerminal && isatty(STDIN_FILENO) && !AskToQuit()) continue;
      m_hooks.signals.stop();
    }
  }

  const FrameHooks& m_hooks;
  bool m_blocked = false;
  std::atomic<bool> m_ending{false};
  std::thread m_thread;
};

// The service's main: the control handler, START_PENDING, the life, STOPPED.
int ServiceMain(const ProgramFrame& frame, const char* name) {
  const FrameHooks& h = frame.hooks;
  NVTRACE(h.traceModule, TRACE_INFO, 1, "Registering service control handler...\n");
  const plat::svc::SERVICE_STATUS_HANDLE status =
      plat::svc::RegisterServiceCtrlHandler(name, [&h](DWORD control) { HandleServiceControl(h, control); });
  if (status == 0) return 1;
  g_serviceStatus = status;
  int code = 1;
  if (set_service_status(status, plat::svc::SERVICE_START_PENDING, 0, 0, h.service.startWaitHintMs))
    code = RunLife(frame);
  const ServiceExitCodes exit =
      h.service.exitCodes ? h.service.exitCodes(code) : ServiceExitCodes{.serviceSpecific = static_cast<DWORD>(code)};
  set_service_status(status, plat::svc::SERVICE_STOPPED, exit.win32, exit.serviceSpecific, 0);
  g_serviceStatus = 0;
  return code;
}

int RunAsService(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  const char* name = h.service.name != nullptr ? h.service.name : frame.name;
  int code = 1;
  NVTRACE(h.traceModule, TRACE_INFO, 1, "Registering with SCM...\n");
  const LONG rc =
      plat::svc::StartServiceCtrlDispatcher({{name, [&](DWORD, char**) { code = ServiceMain(frame, name); }}});
  if (rc != ERROR_SUCCESS) {
    NVTRACE(h.traceModule, TRACE_ERROR, 1, "Couldn't register with SCM. Error code: %ld\n", static_cast<long>(rc));
    if (h.service.notAServiceHint != nullptr)
      std::fprintf(stderr, "%s: not started as a service (error %ld); %s\n", frame.name, static_cast<long>(rc),
                   h.service.notAServiceHint);
    return 1;
  }
  return code;
}

}  // namespace

int RunLife(const ProgramFrame& frame) {
  const FrameHooks& h = frame.hooks;
  Running running(frame.parts);
  if (h.life) return h.life();
  int code = 0;
  try {
    if (h.starting) h.starting();
    const bool up = StartUp(frame);
    if (!up) {
      code = h.startFailed ? h.startFailed() : 1;
    } else {
      code = h.serve ? h.serve() : 0;
    }
    if (up || !h.keepAfterFailedStart) {
      if (h.stopping) h.stopping();
      ShutDown(frame);
    }
    if (h.ended) h.ended();
  } catch (...) {
    if (h.lifeFailedTrace == nullptr) throw;
    NVTRACE(h.traceModule, TRACE_ERROR, 1, "%s", h.lifeFailedTrace);
  }
  return code;
}

int RunProgram(const ProgramFrame& frame, int argc, char** argv) {
  const FrameHooks& h = frame.hooks;
  SignalWatch signals(h);
  const TraceLogOpen log(h.traceLog);
  Command command;
  int code = 0;
  try {
    command = h.command ? h.command(argc, argv) : Command{};
    switch (command.verb) {
      case Command::Verb::Exit:
        code = command.exitCode;
        break;
      case Command::Verb::Install:
        RunServiceVerb(kInstallOption, h.serviceTexts, command.account, command.password);
        code = command.exitCode;
        break;
      case Command::Verb::Remove:
        RunServiceVerb(kRemoveOption, h.serviceTexts);
        code = command.exitCode;
        break;
      case Command::Verb::Service:
        signals.watch(true);
        code = RunAsService(frame);
        break;
      case Command::Verb::Run:
        signals.watch(false);
        code = RunLife(frame);
        break;
    }
  } catch (...) {
    if (h.failedTrace == nullptr) throw;
    NVTRACE(h.traceModule, TRACE_ERROR, 1, "%s", h.failedTrace);
  }
  signals.end();
  return h.finish ? h.finish(command, code) : code;
}

plat::svc::SERVICE_STATUS_HANDLE ServiceStatusHandle() { return g_serviceStatus.load(); }

bool RunsAsService() { return ServiceStatusHandle() != 0; }

void HandleServiceControl(const FrameHooks& hooks, DWORD control) {
  NVTRACE(hooks.traceModule, TRACE_INFO, 1, "service_ctrl(%u)\n", static_cast<unsigned>(control));
  if (control == plat::svc::SERVICE_CONTROL_STOP || control == plat::svc::SERVICE_CONTROL_SHUTDOWN) {
    set_service_status(ServiceStatusHandle(), plat::svc::SERVICE_STOP_PENDING, 0, 0, hooks.service.stopWaitHintMs);
    if (hooks.service.stop) hooks.service.stop(control);
    return;
  }
  report_service_status(ServiceStatusHandle(), 0, 0, 0);
  if (hooks.service.control) hooks.service.control(control);
}

std::vector<std::string> DeliverToRunningProgram(HNVMAMSG message, const policy::ChangeTrace& trace) {
  PartList* parts = g_running.load();
  if (parts == nullptr) return {};
  return DeliverPolicyChange(message, *parts, trace);
}

PartList* RunningParts() { return g_running.load(); }

}  // namespace velmoran::program
