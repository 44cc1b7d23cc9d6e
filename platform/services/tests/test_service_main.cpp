// A service program for the tests. It runs under the service dispatcher,
// reports running and stops on the stop (or shutdown) control.
//   --stay-pending   never leaves SERVICE_START_PENDING (until stopped by kill)
//   --no-report      returns from its main without reporting anything
// A user control n (128..255) leaves the file <root>/run/test-service-<n>.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "platform/services/services.h"

using namespace plat::svc;

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
bool g_stayPending = false;
bool g_noReport = false;
SERVICE_STATUS_HANDLE g_handle = 0;
SERVICE_STATUS g_status;

void Report(DWORD state, DWORD accepted, DWORD waitHint) {
  g_status.currentState = state;
  g_status.controlsAccepted = accepted;
  g_status.waitHint = waitHint;
  g_status.checkPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_status.checkPoint + 1;
  SetServiceStatus(g_handle, g_status);
}

void Handler(DWORD control) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING, 0, 5000);
    g_stop = true;
    g_cv.notify_all();
  } else if (control >= SERVICE_USER_CONTROL_FIRST && control <= SERVICE_USER_CONTROL_LAST) {
    std::ofstream((plat::RootDir("run") / ("test-service-" + std::to_string(control))).string()) << "x";
    Report(g_status.currentState, g_status.controlsAccepted, 0);
  } else {
    Report(g_status.currentState, g_status.controlsAccepted, 0);
  }
}

void ServiceMain(DWORD argc, char** argv) {
  if (g_noReport) return;
  g_handle = RegisterServiceCtrlHandler(argc > 0 ? argv[0] : "", Handler);
  if (g_handle == 0) return;
  // The start arguments are left where the tests can read them.
  std::string args;
  for (DWORD i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  std::ofstream((plat::RootDir("run") / "test-service-args").string()) << args;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Report(SERVICE_START_PENDING, 0, 3000);
    if (!g_stayPending) Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  }
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait(lock, [] { return g_stop; });
  Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stay-pending") == 0) g_stayPending = true;
    if (std::strcmp(argv[i], "--no-report") == 0) g_noReport = true;
  }
  LONG rc = StartServiceCtrlDispatcher({{"VelmoranTestService", ServiceMain}});
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "dispatcher failed: %d\n", rc);
    return 2;
  }
  return 0;
}
