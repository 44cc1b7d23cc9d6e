// nvma: the management agent stand-in, serving the machine root named by
// VELMORAN_ROOT.
//   nvma [--queue-limit N]   runs as the service "NVMA" when the service
//                            manager started it, else in the foreground
//                            until SIGTERM or SIGINT
//   nvma --install           registers the service "NVMA" (automatic start)
//   nvma --uninstall         removes the service record
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

#include "platform/services/services.h"
#include "standins/agent/daemon/server.h"

namespace svc = plat::svc;

namespace {

constexpr const char* kServiceName = "NVMA";
nvma_daemon::ServerOptions g_options;
int g_exitCode = 0;

// Service state shared with the control handler.
std::mutex g_mu;
svc::SERVICE_STATUS_HANDLE g_handle = 0;
svc::SERVICE_STATUS g_status;
nvma_daemon::AgentServer* g_server = nullptr;

void Report(DWORD state, DWORD accepted, DWORD exitCode = 0) {
  g_status.currentState = state;
  g_status.controlsAccepted = accepted;
  g_status.win32ExitCode = exitCode;
  g_status.checkPoint = (state == svc::SERVICE_RUNNING || state == svc::SERVICE_STOPPED) ? 0 : g_status.checkPoint + 1;
  g_status.waitHint = state == svc::SERVICE_START_PENDING || state == svc::SERVICE_STOP_PENDING ? 5000 : 0;
  svc::SetServiceStatus(g_handle, g_status);
}

void Handler(DWORD control) {
  std::lock_guard<std::mutex> g(g_mu);
  if ((control == svc::SERVICE_CONTROL_STOP || control == svc::SERVICE_CONTROL_SHUTDOWN) && g_server) {
    Report(svc::SERVICE_STOP_PENDING, 0);
    g_server->Stop();
  } else {
    Report(g_status.currentState, g_status.controlsAccepted);
  }
}

void ServiceMain(DWORD, char**) {
  g_handle = svc::RegisterServiceCtrlHandler(kServiceName, Handler);
  if (g_handle == 0) return;
  auto server = std::make_unique<nvma_daemon::AgentServer>(g_options);
  {
    std::lock_guard<std::mutex> g(g_mu);
    Report(svc::SERVICE_START_PENDING, 0);
  }
  std::string error;
  if (!server->Start(error)) {
    std::fprintf(stderr, "nvma: %s\n", error.c_str());
    server.reset();
    std::lock_guard<std::mutex> g(g_mu);
    Report(svc::SERVICE_STOPPED, 0, ERROR_SERVICE_ALREADY_RUNNING);
    g_exitCode = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_server = server.get();
    Report(svc::SERVICE_RUNNING, svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
  }
  server->Run();
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_server = nullptr;
  }
  // Clients are gone and the store is closed before the manager hears
  // "stopped".
  server.reset();
  std::lock_guard<std::mutex> g(g_mu);
  Report(svc::SERVICE_STOPPED, 0);
}

int RunForeground() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  nvma_daemon::AgentServer server(g_options);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "nvma: %s\n", error.c_str());
    return 1;
  }
  std::thread signals([&] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  server.Run();
  // Wake the signal thread if something else ended the run, then wait for it
  // before the server goes away.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}

int Install() {
  const LONG rc = svc::InstallOwnService(kServiceName, "nvma", "Management Agent");
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "nvma: cannot register the service (error %d)\n", rc);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--queue-limit") == 0 && i + 1 < argc) {
      long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 1 || v > 1000000) {
        std::fprintf(stderr, "nvma: --queue-limit takes 1 to 1000000\n");
        return 2;
      }
      g_options.queueLimit = static_cast<uint32_t>(v);
    } else if (std::strcmp(argv[i], "--install") == 0 && argc == 2) {
      return Install();
    } else if (std::strcmp(argv[i], "--uninstall") == 0 && argc == 2) {
      LONG rc = svc::DeleteService(kServiceName);
      return rc == ERROR_SUCCESS || rc == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1;
    } else {
      std::fprintf(stderr, "usage: nvma [--queue-limit N] | --install | --uninstall\n");
      return 2;
    }
  }
  if (std::getenv(svc::kServiceNameEnv)) {
    LONG rc = svc::StartServiceCtrlDispatcher({{kServiceName, ServiceMain}});
    if (rc == ERROR_SUCCESS) return g_exitCode;
    if (rc != svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "nvma: service dispatcher failed (error %d)\n", rc);
      return 1;
    }
  }
  return RunForeground();
}
