// svcctl: the service manager of the machine root named by VELMORAN_ROOT
// from the shell, as an administrator drives it.
//   svcctl start NAME   starts the service and waits (at most 60 s) until it
//                       runs or stops again
//   svcctl stop NAME    sends the stop control and waits (at most 60 s)
//                       until it has stopped
//   svcctl query NAME   prints its state
//   svcctl stand-in NAME
//                       stands in for a service that is not built here: gives
//                       its record this program as its command when it has
//                       none, and reads as running while this process
//                       lives (until SIGTERM or SIGINT)
// Each prints the state reached. Exit status: 0 done, 1 bad arguments, 2 the
// manager refused (its error printed), 3 the state was not reached in time.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/services/services.h"

namespace {

namespace svc = plat::svc;

constexpr int kExitArguments = 1;
constexpr int kExitRefused = 2;
constexpr int kExitTimeout = 3;
constexpr auto kWait = std::chrono::seconds(60);

const char* StateName(DWORD state) {
  switch (state) {
    case svc::SERVICE_STOPPED: return "STOPPED";
    case svc::SERVICE_START_PENDING: return "START_PENDING";
    case svc::SERVICE_STOP_PENDING: return "STOP_PENDING";
    case svc::SERVICE_RUNNING: return "RUNNING";
    default: return "OTHER";
  }
}

// Polls until the state is `wanted` (or, for a start, stopped again).
int WaitFor(const std::string& name, DWORD wanted) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  svc::SERVICE_STATUS status{};
  for (;;) {
    if (LONG rc = svc::QueryServiceStatus(name, status); rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "svcctl: %s: error %ld\n", name.c_str(), static_cast<long>(rc));
      return kExitRefused;
    }
    const bool settled = status.currentState == wanted ||
                         (wanted == svc::SERVICE_RUNNING && status.currentState == svc::SERVICE_STOPPED);
    if (settled || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("%s: %s\n", name.c_str(), StateName(status.currentState));
  return status.currentState == wanted ? 0 : kExitTimeout;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: svcctl start|stop|query|stand-in NAME\n");
    return kExitArguments;
  }
  const std::string verb = argv[1], name = argv[2];
  LONG rc = ERROR_SUCCESS;
  DWORD wanted = 0;
  if (verb == "start") {
    rc = svc::StartService(name);
    wanted = svc::SERVICE_RUNNING;
  } else if (verb == "stop") {
    svc::SERVICE_STATUS status{};
    rc = svc::ControlService(name, svc::SERVICE_CONTROL_STOP, status);
    wanted = svc::SERVICE_STOPPED;
  } else if (verb == "stand-in") {
    // A key of that name may hold other values already (the mail store's
    // keep theirs under its service key): a record without a command gets
    // this one.
    svc::ServiceConfig config;
    const bool exists = svc::QueryServiceConfig(name, config) == ERROR_SUCCESS;
    if (!exists || config.binaryPathName.empty()) {
      char self[4096] = {};
      const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      config.binaryPathName = std::string("\"") + (n > 0 ? self : "svcctl") + "\" stand-in " + name;
      if (config.displayName.empty()) config.displayName = name;
      rc = exists ? svc::ChangeServiceConfig(name, config) : svc::CreateService(name, config);
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (rc == ERROR_SUCCESS) rc = svc::PublishHostedServiceStatus(name, svc::SERVICE_RUNNING);
    if (rc == ERROR_SUCCESS) {
      std::printf("%s: RUNNING (stand-in, pid %d)\n", name.c_str(), static_cast<int>(getpid()));
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stop, &sig);
      return 0;
    }
  } else if (verb == "query") {
    svc::SERVICE_STATUS status{};
    rc = svc::QueryServiceStatus(name, status);
    if (rc == ERROR_SUCCESS) {
      std::printf("%s: %s\n", name.c_str(), StateName(status.currentState));
      return 0;
    }
  } else {
    std::fprintf(stderr, "usage: svcctl start|stop|query|stand-in NAME\n");
    return kExitArguments;
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "svcctl: %s %s: error %ld\n", verb.c_str(), name.c_str(), static_cast<long>(rc));
    return kExitRefused;
  }
  return WaitFor(name, wanted);
}
