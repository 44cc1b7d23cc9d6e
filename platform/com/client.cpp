#include "platform/com/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>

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

// Connections kept for later activations, per class, for one machine root.
class IdleConnections {
 public:
  static IdleConnections& Instance() {
    static IdleConnections* pool = new IdleConnections();  // lives as long as the process
    return *pool;
  }
  bool Take(const CLSID& clsid, int& fd, int& pendingReplies) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetOtherRootLocked();
    auto it = m_idle.find(GuidToString(clsid));
    if (it == m_idle.end() || it->second.empty()) return false;
    fd = it->second.back().first;
    pendingReplies = it->second.back().second;
    it->second.pop_back();
    return true;
  }
  void Give(const CLSID& clsid, int fd, int pendingReplies) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetOtherRootLocked();
    auto& list = m_idle[GuidToString(clsid)];
    if (list.size() >= kMaxIdleConnections) {
      close(fd);
      return;
    }
    list.emplace_back(fd, pendingReplies);
  }

 private:
  void ForgetOtherRootLocked() {
    const std::string root = plat::MachineRoot().string();
    if (root == m_root) return;
    for (auto& [clsid, list] : m_idle)
      for (auto& c : list) close(c.first);
    m_idle.clear();
    m_root = root;
  }
  std::mutex m_mutex;
  std::string m_root;
  std::map<std::string, std::vector<std::pair<int, int>>> m_idle;
};

bool TrustedServer(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && (peer.uid == 0 || peer.uid == geteuid());
}

}  // namespace

RemoteObject::~RemoteObject() {
  if (m_fd < 0) return;
  if (!m_broken) {
    if (m_handle != 0) {
      std::vector<uint8_t> release = EncodeRequest(RequestHeader{m_handle, m_iid, kSlotRelease}, ArgWriter{});
      plat::proc::ClockSlices wait(kGreetingTimeoutMs);
      m_broken = !plat::proc::TransferAll(m_fd, release.data(), release.size(), false, wait);
      ++m_pendingReplies;
    }
    if (!m_broken) {
      IdleConnections::Instance().Give(m_clsid, m_fd, m_pendingReplies);
      return;
    }
  }
  close(m_fd);
}

HRESULT RemoteObject::Call(uint32_t slot, const ArgWriter& in, Reply& reply) {
  reply = Reply{};
  std::vector<uint8_t> request = EncodeRequest(RequestHeader{m_handle, m_iid, slot}, in);
  if (request.empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_broken) return RPC_S_CALL_FAILED;
  plat::proc::ClockSlices wait(kCallTimeoutMs);
  bool ok = true;
  // First the answers to releases sent earlier on this connection.
  for (; ok && m_pendingReplies > 0; --m_pendingReplies) ok = ReadReply(m_fd, wait, reply);
  ok = ok && plat::proc::TransferAll(m_fd, request.data(), request.size(), false, wait) && ReadReply(m_fd, wait, reply);
  if (!ok) {
    m_broken = true;
    shutdown(m_fd, SHUT_RDWR);
    reply = Reply{};
    return RPC_S_CALL_FAILED;
  }
  return reply.hr;
}

HRESULT RemoteObject::Create() {
  m_handle = 0;
  Reply reply;
  HRESULT hr = Call(kSlotCreate, ArgWriter{}, reply);
  if (FAILED(hr)) return hr;
  int64_t handle = 0;
  ArgReader args = reply.Args();
  if (!args.Int64(handle) || !args.Done() || handle == 0) {
    m_broken = true;
    return RPC_X_BAD_STUB_DATA;
  }
  m_handle = static_cast<uint64_t>(handle);
  return S_OK;
}

HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, std::unique_ptr<RemoteObject>& out) {
  out.reset();
  // A kept connection first; one the server has closed meanwhile is dropped.
  int fd = -1, pending = 0;
  while (IdleConnections::Instance().Take(clsid, fd, pending)) {
    std::unique_ptr<RemoteObject> object(new RemoteObject(clsid, iid, fd, pending));
    HRESULT hr = object->Create();
    if (hr == RPC_S_CALL_FAILED) continue;
    if (SUCCEEDED(hr)) out = std::move(object);
    return hr;
  }

  fd = Connect(clsid);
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
  HRESULT hr = S_OK;
  RemoteObject::Reply greeting;
  if (!TrustedServer(fd)) {
    hr = E_ACCESSDENIED;
  } else {
    plat::proc::ClockSlices wait(kGreetingTimeoutMs);
    hr = ReadReply(fd, wait, greeting) ? greeting.hr : RPC_S_SERVER_UNAVAILABLE;
  }
  if (FAILED(hr)) {
    close(fd);
    return hr;
  }
  std::unique_ptr<RemoteObject> object(new RemoteObject(clsid, iid, fd, 0));
  hr = object->Create();
  if (SUCCEEDED(hr)) out = std::move(object);
  return hr;
}

}  // namespace plat::com
