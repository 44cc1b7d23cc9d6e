// The other process of the platform/com tests.
//   serve        serves the echo class until it is killed (or, started as a
//                service, until the stop control)
//   call-as UID  switches to account UID, activates the echo class, calls
//                Echo and prints both results in hex
//   hold-as UID COUNT [length]
//                switches to account UID, opens COUNT connections to the
//                echo class, prints how many the server greeted with S_OK,
//                closes its output and holds them until it is killed; with
//                "length" each of those sends, once SIGUSR1 comes, the
//                length word of the largest request frame and nothing more
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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

int HoldAs(const char* uidText, const char* countText, bool sendLength) {
  const uid_t uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
  if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 3;
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigprocmask(SIG_BLOCK, &go, nullptr);
  std::vector<int> held;
  for (long i = std::strtol(countText, nullptr, 10); i > 0; --i) {
    HRESULT greeting = E_FAIL;
    const int fd = echo_test::RawConnect(&greeting);
    if (greeting == S_OK) {
      held.push_back(fd);
    } else if (fd >= 0) {
      close(fd);  // turned away
    }
  }
  std::printf("%zu\n", held.size());
  std::fflush(stdout);
  close(STDOUT_FILENO);  // the reader sees the end of the output
  close(STDERR_FILENO);
  int signal = 0;
  if (sendLength && sigwait(&go, &signal) == 0) {
    uint8_t length[4];
    plat::StoreU32le(length, static_cast<uint32_t>(plat::com::kMaxFrameBytes - 4));
    for (int fd : held) (void)!send(fd, length, sizeof length, MSG_NOSIGNAL);
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return Serve();
  if (argc >= 3 && std::strcmp(argv[1], "call-as") == 0) return CallAs(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "hold-as") == 0)
    return HoldAs(argv[2], argv[3], argc >= 5 && std::strcmp(argv[4], "length") == 0);
  std::fprintf(stderr, "usage: %s serve | call-as UID | hold-as UID COUNT [length]\n", argv[0]);
  return 2;
}
