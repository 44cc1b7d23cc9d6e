// taskschd: the task scheduler's runner, for the machine root named by
// VELMORAN_ROOT. Starts every enabled work item at its trigger times (local
// time of TZ).
//   taskschd                 runs as the service "TASKSCHD" when the service
//                            manager started it, else in the foreground until
//                            SIGTERM or SIGINT
//   taskschd --install | --uninstall   registers or removes the service
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/services/services.h"
#include "standins/scheduler/runner.h"

namespace svc = plat::svc;
using velmoran::scheduler::Runner;

namespace {

constexpr const char* kServiceName = "TASKSCHD";

std::mutex g_mu;
svc::SERVICE_STATUS_HANDLE g_handle = 0;
svc::SERVICE_STATUS g_status;
Runner* g_runner = nullptr;

void Report(DWORD state, DWORD accepted) {
  g_status.currentState = state;
  g_status.controlsAccepted = accepted;
  g_status.checkPoint = state == svc::SERVICE_START_PENDING || state == svc::SERVICE_STOP_PENDING ? 1 : 0;
  g_status.waitHint = g_status.checkPoint != 0 ? 5000 : 0;
  svc::SetServiceStatus(g_handle, g_status);
}

void Handler(DWORD control) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_runner && (control == svc::SERVICE_CONTROL_STOP || control == svc::SERVICE_CONTROL_SHUTDOWN)) {
    Report(svc::SERVICE_STOP_PENDING, 0);
    g_runner->Stop();
  } else {
    Report(g_status.currentState, g_status.controlsAccepted);
  }
}

void ServiceMain(DWORD, char**) {
  g_handle = svc::RegisterServiceCtrlHandler(kServiceName, Handler);
  if (g_handle == 0) return;
  Runner runner;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_runner = &runner;
    Report(svc::SERVICE_RUNNING, svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  }
  runner.Run();
  std::lock_guard<std::mutex> g(g_mu);
  g_runner = nullptr;
  Report(svc::SERVICE_STOPPED, 0);
}

int RunForeground() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Runner runner;
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    runner.Stop();
  });
  std::printf("taskschd: running\n");
  std::fflush(stdout);
  runner.Run();
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}

int Install() {
  const LONG rc = svc::InstallOwnService(kServiceName, "taskschd", "Task Scheduler");
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "taskschd: cannot register the service (error %d)\n", rc);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--install") return Install();
  if (argc == 2 && std::string(argv[1]) == "--uninstall") {
    const LONG rc = svc::DeleteService(kServiceName);
    return rc == ERROR_SUCCESS || rc == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: taskschd [--install | --uninstall]\n");
    return 2;
  }
  if (std::getenv(svc::kServiceNameEnv)) {
    const LONG rc = svc::StartServiceCtrlDispatcher({{kServiceName, ServiceMain}});
    if (rc == ERROR_SUCCESS) return 0;
    if (rc != svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "taskschd: service dispatcher failed (error %d)\n", rc);
      return 1;
    }
  }
  return RunForeground();
}
