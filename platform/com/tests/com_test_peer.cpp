// The other process of the platform/com tests.
//   serve        serves the echo class until it is killed (or, started as a
//                service, until the stop control)
//   call-as UID  switches to account UID, activates the echo class, calls
//                Echo and prints both results in hex
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/com/tests/echo.h"
#include "platform/services/services.h"

namespace {

using namespace plat::svc;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
SERVICE_STATUS_HANDLE g_handle = 0;

void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  SetServiceStatus(g_handle, s);
}

void ServiceMain(DWORD argc, char** argv) {
  g_handle = RegisterServiceCtrlHandler(argc > 0 ? argv[0] : "", [](DWORD control) {
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return;
    std::lock_guard<std::mutex> lock(g_mu);
    Report(SERVICE_STOP_PENDING, 0);
    g_stop = true;
    g_cv.notify_all();
  });
  if (g_handle == 0) return;
  Report(SERVICE_START_PENDING, 0);
  std::unique_ptr<plat::com::ClassServer> server;
  if (FAILED(echo_test::RegisterEcho(server))) {
    Report(SERVICE_STOPPED, 0);
    return;
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  std::unique_lock<std::mutex> lock(g_mu);
  g_cv.wait(lock, [] { return g_stop; });
  lock.unlock();
  server.reset();
  Report(SERVICE_STOPPED, 0);
}

int Serve() {
  if (std::getenv(kServiceNameEnv) != nullptr)
    return StartServiceCtrlDispatcher({{"ComEchoService", ServiceMain}}) == ERROR_SUCCESS ? 0 : 2;
  std::unique_ptr<plat::com::ClassServer> server;
  HRESULT hr = echo_test::RegisterEcho(server);
  if (FAILED(hr)) {
    std::printf("register %08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  for (;;) pause();
}

int CallAs(const char* uidText) {
  uid_t uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
  if (setgid(uid) != 0 || setuid(uid) != 0) return 3;
  std::unique_ptr<echo_test::IEcho> echo;
  HRESULT hr = echo_test::CreateEcho(echo);
  HRESULT call = E_FAIL;
  if (SUCCEEDED(hr)) {
    echo_test::Values in{7, 8, "x", {}}, out;
    call = echo->Echo(in, &out);
  }
  std::printf("%08X %08X\n", static_cast<unsigned>(hr), static_cast<unsigned>(call));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc >= 3 && std::strcmp(argv[1], "call-as") == 0) return CallAs(argv[2]);
  std::fprintf(stderr, "usage: %s serve | call-as UID\n", argv[0]);
  return 2;
}
