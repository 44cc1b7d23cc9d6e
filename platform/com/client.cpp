#include "platform/com/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "platform/com/access.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"

namespace plat::com {

namespace {

constexpr int kRetrySliceMs = 20;

// Connects to the class's socket; -1 when nobody serves it there (or the
// folder is not to be trusted).
int Connect(const CLSID& clsid) {
  if (!ComFolderTrusted()) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  int dirFd = -1;
  bool ok = MakeUnixAddress(ClassSocketPath(clsid), addr, dirFd);
  plat::proc::ClockSlices wait(kConnectTimeoutMs);
  while (ok) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // A full backlog: the server is alive, so wait for room.
    ok = (errno == EAGAIN || errno == EINTR) && !wait.Expired();
    if (ok) wait.Sleep(1);
  }
  if (dirFd >= 0) close(dirFd);
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts the service that serves the class, when its application names one;
// false when there is none or it cannot be started.
bool StartClassService(const CLSID& clsid, std::string& service) {
  using plat::reg::Hive;
  using plat::reg::Key;
  Key cls;
  Key app;
  std::string appId;
  if (Key::Open(Hive::ClassesRoot, "CLSID\\" + GuidToString(clsid), cls) != ERROR_SUCCESS ||
      cls.GetString("AppID", appId) != ERROR_SUCCESS || !ParseGuid(appId) ||
      Key::Open(Hive::ClassesRoot, "AppID\\" + appId, app) != ERROR_SUCCESS ||
      app.GetString("LocalService", service) != ERROR_SUCCESS || service.empty())
    return false;
  LONG rc = plat::svc::StartService(service);
  return rc == ERROR_SUCCESS || rc == ERROR_SERVICE_ALREADY_RUNNING;
}

bool ServiceStopped(const std::string& service) {
  plat::svc::SERVICE_STATUS status;
  return plat::svc::QueryServiceStatus(service, status) != ERROR_SUCCESS ||
         status.currentState == plat::svc::SERVICE_STOPPED;
}

// Reads one reply frame; false when the connection fails or the deadline
// passes first.
bool ReadReply(int fd, plat::proc::ClockSlices& wait, RemoteObject::Reply& reply) {
  uint8_t length[4];
  uint32_t bodySize = 0;
  if (!plat::proc::TransferAll(fd, length, sizeof length, true, wait) || !FrameBodySize(length, false, bodySize))
    return false;
  reply.body.assign(bodySize, 0);
  if (!plat::proc::TransferAll(fd, reply.body.data(), bodySize, true, wait)) return false;
  ArgReader ignored;
  return DecodeReply(reply.body.data(), reply.body.size(), reply.hr, ignored);
}

bool TrustedServer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && (peer.uid == 0 || peer.uid == geteuid());
}

}  // namespace

RemoteObject::~RemoteObject() {
  if (m_fd >= 0) close(m_fd);
}

HRESULT RemoteObject::Call(uint32_t slot, const ArgWriter& in, Reply& reply) {
  reply = Reply{};
  std::vector<uint8_t> request = EncodeRequest(RequestHeader{m_handle, m_iid, slot}, in);
  if (request.empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_broken) return RPC_S_CALL_FAILED;
  plat::proc::ClockSlices wait(kCallTimeoutMs);
  if (!plat::proc::TransferAll(m_fd, request.data(), request.size(), false, wait) || !ReadReply(m_fd, wait, reply)) {
    m_broken = true;
    shutdown(m_fd, SHUT_RDWR);
    reply = Reply{};
    return RPC_S_CALL_FAILED;
  }
  return reply.hr;
}

HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, std::unique_ptr<RemoteObject>& out) {
  out.reset();
  int fd = Connect(clsid);
  std::string service;
  if (fd < 0 && StartClassService(clsid, service)) {
    plat::proc::ClockSlices wait(kServiceStartWaitMs);
    while (fd < 0 && !wait.Expired()) {
      wait.Sleep(kRetrySliceMs);
      fd = Connect(clsid);
      if (fd < 0 && ServiceStopped(service)) break;
    }
  }
  if (fd < 0) return RPC_S_SERVER_UNAVAILABLE;
  std::unique_ptr<RemoteObject> object(new RemoteObject(fd, iid));
  if (!TrustedServer(fd)) return E_ACCESSDENIED;

  RemoteObject::Reply greeting;
  {
    plat::proc::ClockSlices wait(kGreetingTimeoutMs);
    if (!ReadReply(fd, wait, greeting)) return RPC_S_SERVER_UNAVAILABLE;
  }
  if (FAILED(greeting.hr)) return greeting.hr;

  // The create request: handle 0, the interface wanted.
  object->m_handle = 0;
  RemoteObject::Reply reply;
  HRESULT hr = object->Call(kSlotCreate, ArgWriter{}, reply);
  if (FAILED(hr)) return hr;
  int64_t handle = 0;
  ArgReader args = reply.Args();
  if (!args.Int64(handle) || !args.Done() || handle == 0) return RPC_X_BAD_STUB_DATA;
  object->m_handle = static_cast<uint64_t>(handle);
  out = std::move(object);
  return S_OK;
}

}  // namespace plat::com
