// The service side of the service stand-in: the dispatcher that serves
// controls on the service's socket, the control handler and the status the
// service publishes.
#include "platform/services/services.h"
#include "platform/services/services_records.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/bytes.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::svc {

namespace {

using namespace detail;

// How long the dispatcher waits for a connected sender's request.
constexpr DWORD kRequestReadMs = 5000;

struct Dispatcher {
  std::mutex mu;
  bool running = false;
  std::string name;
  HandlerFunctionEx handler;
  void* context = nullptr;
  bool handlerSet = false;
  SERVICE_STATUS status;
  bool stoppedReported = false;
  int wakeFd = -1;
};

Dispatcher& TheDispatcher() {
  static Dispatcher* d = new Dispatcher();  // lives as long as the process; its threads may outlive main
  return *d;
}

SERVICE_STATUS_HANDLE HandleValue() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&TheDispatcher()); }

// One control request on an accepted connection.
void ServeConnection(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) return;
  uint8_t req[kRequestBytes];
  {
    plat::proc::ClockSlices wait(kRequestReadMs);
    if (!plat::proc::TransferAll(fd, req, sizeof req, true, wait)) return;
  }
  const DWORD control = plat::LoadU32le(req);
  const DWORD eventType = plat::LoadU32le(req + 4);

  Dispatcher& d = TheDispatcher();
  HandlerFunctionEx handler;
  void* context = nullptr;
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    const DWORD state = d.status.currentState;
    const DWORD accepted = d.status.controlsAccepted;
    const bool pending = state == SERVICE_STOPPED || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    if (!d.handlerSet) {
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
      result = ERROR_SUCCESS;
    } else if (pending) {
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else if ((control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) ||
               (control == SERVICE_CONTROL_SHUTDOWN && (accepted & SERVICE_ACCEPT_SHUTDOWN) == 0) ||
               ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
                (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0) ||
               (control > SERVICE_CONTROL_SHUTDOWN && control < SERVICE_USER_CONTROL_FIRST) ||
               control > SERVICE_USER_CONTROL_LAST || control == 0) {
      result = ERROR_INVALID_SERVICE_CONTROL;
    }
    handler = d.handler;
    context = d.context;
  }
  if (result == ERROR_SUCCESS && handler) result = handler(control, eventType, context);
  uint8_t reply[kReplyBytes];
  plat::StoreU32le(reply, result);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    EncodeStatus(reply + 4, d.status);
  }
  plat::proc::ClockSlices wait(kRequestReadMs);
  plat::proc::TransferAll(fd, reply, sizeof reply, false, wait);
}

}  // namespace

LONG StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table) {
  const char* envName = std::getenv(kServiceNameEnv);
  if (envName == nullptr || *envName == '\0' || CheckName(envName) != ERROR_SUCCESS)
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  const std::string name(envName);
  const SERVICE_TABLE_ENTRY* entry = nullptr;
  for (const auto& e : table) {
    if (plat::IEquals(e.serviceName, name)) entry = &e;
  }
  if (entry == nullptr && table.size() == 1) entry = &table[0];  // an own-process service answers to its name
  if (entry == nullptr || !entry->serviceProc) return ERROR_SERVICE_NOT_IN_EXE;

  // Only the process that StartService made is the service: a child that
  // inherited the variable from a service process is not.
  {
    StatusLock fileLock(name);
    ServiceStatusProcess published;
    uint64_t startTime = 0;
    if (!fileLock.ok() || !ReadStatusFile(name, published, startTime) ||
        published.status.currentState != SERVICE_START_PENDING ||
        published.processId != static_cast<DWORD>(getpid()))
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }

  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
  }

  const auto sockPath = SocketPath(name);
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  sockaddr_un addr;
  int dirFd = -1;
  unlink(sockPath.c_str());
  bool bound = plat::MakeUnixAddress(sockPath, addr, dirFd) &&
               bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirFd >= 0) close(dirFd);
  if (!bound || listen(listenFd, 16) != 0) {
    close(listenFd);
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  chmod(sockPath.c_str(), 0660);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    close(listenFd);
    unlink(sockPath.c_str());
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.running = true;
    d.name = name;
    d.handler = nullptr;
    d.context = nullptr;
    d.handlerSet = false;
    d.status = SERVICE_STATUS{};
    d.status.currentState = SERVICE_START_PENDING;
    d.stoppedReported = false;
    d.wakeFd = wakeFd;
  }

  // The start arguments: the service name, then what StartService passed.
  std::vector<std::string> args{name};
  if (const char* n = std::getenv(kServiceArgCountEnv)) {
    long count = std::strtol(n, nullptr, 10);
    for (long i = 1; i <= count && i <= 1024; ++i) {
      const char* a = std::getenv(("VELMORAN_SERVICE_ARG" + std::to_string(i)).c_str());
      args.emplace_back(a != nullptr ? a : "");
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::atomic<bool> mainDone{false};
  ServiceMainFunction proc = entry->serviceProc;
  std::thread mainThread([&] {
    proc(static_cast<DWORD>(args.size()), argv.data());
    mainDone = true;
    uint64_t one = 1;
    ssize_t w = write(wakeFd, &one, sizeof one);
    (void)w;
  });

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.stoppedReported) break;
    }
    if (mainDone) break;
    pollfd pfds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc = poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((pfds[1].revents & POLLIN) != 0) {
      uint64_t v = 0;
      ssize_t r = read(wakeFd, &v, sizeof v);
      (void)r;
    }
    if ((pfds[0].revents & POLLIN) != 0) {
      int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ServeConnection(c);
        close(c);
      }
    }
  }
  close(listenFd);
  unlink(sockPath.c_str());
  mainThread.join();

  bool reportStopped = false;
  SERVICE_STATUS last;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    reportStopped = !d.stoppedReported;
    last = d.status;
  }
  if (reportStopped) {
    last.currentState = SERVICE_STOPPED;
    last.controlsAccepted = 0;
    last.checkPoint = 0;
    last.waitHint = 0;
    SetServiceStatus(HandleValue(), last);
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.running = false;
    d.handler = nullptr;
    d.handlerSet = false;
    d.wakeFd = -1;
  }
  close(wakeFd);
  return ERROR_SUCCESS;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view name, HandlerFunctionEx handler, void* context) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.running || !plat::IEquals(name, d.name) || !handler) return 0;
  d.handler = std::move(handler);
  d.context = context;
  d.handlerSet = true;
  return HandleValue();
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view name, HandlerFunction handler) {
  if (!handler) return 0;
  return RegisterServiceCtrlHandlerEx(
      name,
      [h = std::move(handler)](DWORD control, DWORD, void*) -> DWORD {
        h(control);
        return ERROR_SUCCESS;
      },
      nullptr);
}

LONG SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  if (handle != HandleValue()) return ERROR_INVALID_HANDLE;
  if (status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED) return ERROR_INVALID_DATA;
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.running) return ERROR_INVALID_HANDLE;
  d.status = status;
  ServiceStatusProcess s;
  s.status = status;
  s.processId = static_cast<DWORD>(getpid());
  bool written = false;
  {
    StatusLock fileLock(d.name);
    written = fileLock.ok() && WriteStatusFile(d.name, s, plat::proc::ProcessStartTime(getpid()));
  }
  if (status.currentState == SERVICE_STOPPED) {
    d.stoppedReported = true;
    uint64_t one = 1;
    ssize_t w = write(d.wakeFd, &one, sizeof one);
    (void)w;
  }
  return written ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LONG PublishHostedServiceStatus(std::string_view name, DWORD currentState) {
  if (currentState < SERVICE_STOPPED || currentState > SERVICE_PAUSED) return ERROR_INVALID_DATA;
  plat::reg::Key record;
  LONG rc = OpenRecord(name, record);
  if (rc != ERROR_SUCCESS) return rc;
  std::error_code ec;
  std::filesystem::create_directories(RunDir(), ec);
  ServiceStatusProcess s;
  s.status.currentState = currentState;
  s.processId = static_cast<DWORD>(getpid());
  StatusLock fileLock(name);
  return fileLock.ok() && WriteStatusFile(name, s, plat::proc::ProcessStartTime(getpid())) ? ERROR_SUCCESS
                                                                                           : ERROR_CANTWRITE;
}

}  // namespace plat::svc
