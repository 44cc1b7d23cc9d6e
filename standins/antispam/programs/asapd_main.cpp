// asapd: the classification service behind the anti-spam SDK, for the
// machine root named by VELMORAN_ROOT.
//   asapd [--listen ADDR:PORT] [--rules FILE]
//       runs as the service "ASAPD" when the service manager started it,
//       else in the foreground until SIGTERM or SIGINT. Defaults: the Unix
//       socket <root>/run/asapd/asapd.sock (the SDK's "(local)" server; only
//       root and this account are served), or TCP on ADDR:PORT when given
//       (for other machines); the rules of <root>/asapd/rules.txt when that
//       file exists, else the built-in rules. SIGUSR1 switches the service down
//       (every request answered 503), SIGUSR2 up again; as a service, the
//       pause and continue controls do the same.
//   asapd --install | --uninstall   registers or removes the service record
//   asapd --down | --up             pauses or continues the running service
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/services/services.h"
#include "standins/antispam/service/http_service.h"

namespace svc = plat::svc;
using velmoran::antispam::ClassificationService;
using velmoran::antispam::RuleTable;

namespace {

constexpr const char* kServiceName = "ASAPD";
ClassificationService::Options g_options;
int g_exitCode = 0;

std::mutex g_mu;
svc::SERVICE_STATUS_HANDLE g_handle = 0;
svc::SERVICE_STATUS g_status;
ClassificationService* g_service = nullptr;

void Report(DWORD state, DWORD accepted, DWORD exitCode = 0) {
  g_status.currentState = state;
  g_status.controlsAccepted = accepted;
  g_status.win32ExitCode = exitCode;
  g_status.checkPoint = (state == svc::SERVICE_START_PENDING || state == svc::SERVICE_STOP_PENDING)
                            ? g_status.checkPoint + 1
                            : 0;
  g_status.waitHint = state == svc::SERVICE_START_PENDING || state == svc::SERVICE_STOP_PENDING ? 5000 : 0;
  svc::SetServiceStatus(g_handle, g_status);
}

constexpr DWORD kAccepted = svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN | svc::SERVICE_ACCEPT_PAUSE_CONTINUE;

void Handler(DWORD control) {
  std::lock_guard<std::mutex> g(g_mu);
  if (!g_service) return Report(g_status.currentState, g_status.controlsAccepted);
  if (control == svc::SERVICE_CONTROL_STOP || control == svc::SERVICE_CONTROL_SHUTDOWN) {
    Report(svc::SERVICE_STOP_PENDING, 0);
    g_service->Stop();
  } else if (control == svc::SERVICE_CONTROL_PAUSE) {
    g_service->SetUp(false);
    Report(svc::SERVICE_PAUSED, kAccepted);
  } else if (control == svc::SERVICE_CONTROL_CONTINUE) {
    g_service->SetUp(true);
    Report(svc::SERVICE_RUNNING, kAccepted);
  } else {
    Report(g_status.currentState, g_status.controlsAccepted);
  }
}

void ServiceMain(DWORD, char**) {
  g_handle = svc::RegisterServiceCtrlHandler(kServiceName, Handler);
  if (g_handle == 0) return;
  auto service = std::make_unique<ClassificationService>(g_options);
  {
    std::lock_guard<std::mutex> g(g_mu);
    Report(svc::SERVICE_START_PENDING, 0);
  }
  std::string error;
  if (!service->Start(error)) {
    std::fprintf(stderr, "asapd: %s\n", error.c_str());
    std::lock_guard<std::mutex> g(g_mu);
    Report(svc::SERVICE_STOPPED, 0, 1);
    g_exitCode = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_service = service.get();
    Report(svc::SERVICE_RUNNING, kAccepted);
  }
  service->Run();
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_service = nullptr;
  }
  service.reset();
  std::lock_guard<std::mutex> g(g_mu);
  Report(svc::SERVICE_STOPPED, 0);
}

int RunForeground() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ClassificationService service(g_options);
  std::string error;
  if (!service.Start(error)) {
    std::fprintf(stderr, "asapd: %s\n", error.c_str());
    return 1;
  }
  if (g_options.socket.empty()) {
    std::printf("asapd: listening on %s:%u\n", g_options.address.c_str(), service.Port());
  } else {
    std::printf("asapd: listening on %s\n", g_options.socket.c_str());
  }
  std::fflush(stdout);
  std::thread signals([&] {
    for (;;) {
      int sig = 0;
      sigwait(&set, &sig);
      if (sig == SIGUSR1) {
        service.SetUp(false);
      } else if (sig == SIGUSR2) {
        service.SetUp(true);
      } else {
        service.Stop();
        return;
      }
    }
  });
  service.Run();
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}

int Install() {
  const LONG rc = svc::InstallOwnService(kServiceName, "asapd", "Classification Service");
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "asapd: cannot register the service (error %d)\n", rc);
    return 1;
  }
  return 0;
}

int Control(DWORD control) {
  svc::SERVICE_STATUS status;
  LONG rc = svc::ControlService(kServiceName, control, status);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "asapd: the service did not take the control (error %d)\n", rc);
    return 1;
  }
  return 0;
}

bool LoadRules(const std::string& path, bool required) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!required) return true;
    std::fprintf(stderr, "asapd: cannot read %s\n", path.c_str());
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string error;
  if (!RuleTable::Parse(text.str(), g_options.rules, error)) {
    std::fprintf(stderr, "asapd: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  return true;
}

bool ParseListen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != 0 || port < 0 || port > 65535 || colon + 1 == text.size()) return false;
  g_options.address = text.substr(0, colon);
  g_options.port = static_cast<uint16_t>(port);
  g_options.socket.clear();
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: asapd [--listen ADDR:PORT] [--rules FILE] | --install | --uninstall | --down | --up\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string rules;
  g_options.socket = plat::MachineRoot() / velmoran::antispam::kLocalServiceSocket;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (argc == 2 && a == "--install") return Install();
    if (argc == 2 && a == "--uninstall") {
      LONG rc = svc::DeleteService(kServiceName);
      return rc == ERROR_SUCCESS || rc == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : 1;
    }
    if (argc == 2 && a == "--down") return Control(svc::SERVICE_CONTROL_PAUSE);
    if (argc == 2 && a == "--up") return Control(svc::SERVICE_CONTROL_CONTINUE);
    if (a == "--listen" && i + 1 < argc) {
      if (!ParseListen(argv[++i])) return Usage();
    } else if (a == "--rules" && i + 1 < argc) {
      rules = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!rules.empty() ? !LoadRules(rules, true) : !LoadRules((plat::RootDir("asapd", false) / "rules.txt").string(), false)) {
    return 1;
  }
  if (std::getenv(svc::kServiceNameEnv)) {
    LONG rc = svc::StartServiceCtrlDispatcher({{kServiceName, ServiceMain}});
    if (rc == ERROR_SUCCESS) return g_exitCode;
    if (rc != svc::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "asapd: service dispatcher failed (error %d)\n", rc);
      return 1;
    }
  }
  return RunForeground();
}
