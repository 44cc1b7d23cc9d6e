// The Information Store of the agent set-up's tests: a service that runs
// and, with --reload, honours the store's virus-scanning values: when it
// finds ReloadNow set it "reloads" the scanner and resets ReloadNow.
//   --reload      honours the values (without it they are ignored)
//   --never-stop  answers the stop control with stop pending and stays so
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "standins/exchange/infostore/vsapi.h"

using namespace plat::svc;
namespace reg = plat::reg;

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false, g_reload = false, g_neverStop = false;
SERVICE_STATUS_HANDLE g_handle = 0;
SERVICE_STATUS g_status;

void Report(DWORD state, DWORD accepted) {
  g_status.currentState = state;
  g_status.controlsAccepted = accepted;
  SetServiceStatus(g_handle, g_status);
}

void Handler(DWORD control) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    Report(SERVICE_STOP_PENDING, 0);
    if (!g_neverStop) g_stop = true;
    g_cv.notify_all();
  } else {
    Report(g_status.currentState, g_status.controlsAccepted);
  }
}

void Reload() {
  reg::Key k;
  DWORD reloadNow = 0;
  if (reg::Key::Open(reg::Hive::LocalMachine, velmoran::vsapi::kVirusScanKey, k) == ERROR_SUCCESS &&
      k.GetDword("ReloadNow", reloadNow) == ERROR_SUCCESS && reloadNow != 0)
    k.SetDword("ReloadNow", 0);
}

void ServiceMain(DWORD argc, char** argv) {
  g_handle = RegisterServiceCtrlHandler(argc > 0 ? argv[0] : "", Handler);
  if (g_handle == 0) return;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  }
  std::unique_lock<std::mutex> lock(g_mu);
  while (!g_stop) {
    g_cv.wait_for(lock, std::chrono::milliseconds(50));
    if (g_reload) Reload();
  }
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reload") == 0) g_reload = true;
    if (std::strcmp(argv[i], "--never-stop") == 0) g_neverStop = true;
  }
  return StartServiceCtrlDispatcher({{"MSExchangeIS", ServiceMain}}) == ERROR_SUCCESS ? 0 : 2;
}
