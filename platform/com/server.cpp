#include "platform/com/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "platform/com/access.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/text.h"

namespace plat::com {

namespace {

constexpr int kPollSliceMs = 100;

thread_local const Caller* t_caller = nullptr;

bool SendFrame(int fd, std::vector<uint8_t>& frame, uint32_t timeoutMs) {
  plat::proc::ClockSlices wait(timeoutMs);
  return plat::proc::TransferAll(fd, frame.data(), frame.size(), false, wait);
}

void Greet(int fd, HRESULT hr) {
  std::vector<uint8_t> frame = EncodeReply(hr, ArgWriter{});
  SendFrame(fd, frame, kReplyWriteTimeoutMs);
}

// Waits until the connection has bytes (or is closed): false when it stays
// idle for `idleMs` or the server stops.
bool WaitForFrame(int fd, const std::atomic<bool>& stopping, uint32_t idleMs) {
  plat::proc::ClockSlices idle(idleMs);
  while (!stopping.load()) {
    if (idle.Expired()) return false;
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, idle.SliceMs(kPollSliceMs));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

std::string LockName(const CLSID& clsid) { return "com-" + plat::AsciiLower(GuidToString(clsid)); }

// The bytes one frame has charged to the server's budget, given back when
// the frame is done with.
class BudgetCharge {
 public:
  explicit BudgetCharge(std::atomic<size_t>& used) : m_used(used) {}
  ~BudgetCharge() { m_used.fetch_sub(m_charged); }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  // False when `bytes` more would pass kMaxBufferedFrameBytes.
  bool Take(size_t bytes) {
    size_t used = m_used.load();
    do {
      if (bytes > kMaxBufferedFrameBytes - std::min(used, kMaxBufferedFrameBytes)) return false;
    } while (!m_used.compare_exchange_weak(used, used + bytes));
    m_charged += bytes;
    return true;
  }

 private:
  std::atomic<size_t>& m_used;
  size_t m_charged = 0;
};

// Reads a frame body of `size` bytes as they arrive: the buffer grows a piece
// at a time, once the piece's first byte is there (doubling, never past
// `size`), and what it holds beyond its first kFrameChunkBytes is charged
// before it is taken.
bool ReadBody(int fd, uint32_t size, plat::proc::ClockSlices& wait, BudgetCharge& charge, std::vector<uint8_t>& body) {
  while (body.size() < size) {
    const size_t have = body.size();
    const size_t piece = std::min<size_t>(kFrameChunkBytes, size - have);
    uint8_t first = 0;
    if (!plat::proc::TransferAll(fd, &first, 1, true, wait)) return false;
    if (have + piece > body.capacity()) {
      const size_t grown = std::min<size_t>(size, std::max(2 * body.capacity(), have + piece));
      const size_t held = std::max(body.capacity(), kFrameChunkBytes);
      if (grown > held && !charge.Take(grown - held)) return false;
      body.reserve(grown);
    }
    body.resize(have + piece);
    body[have] = first;
    if (!plat::proc::TransferAll(fd, body.data() + have + 1, piece - 1, true, wait)) return false;
  }
  return true;
}

}  // namespace

bool CurrentCaller(Caller& out) {
  if (t_caller == nullptr) return false;
  out = *t_caller;
  return true;
}

HRESULT ClassServer::Register(const CLSID& clsid, const GUID& appId, ClassFactory factory,
                              std::unique_ptr<ClassServer>& out) {
  out.reset();
  if (!factory) return E_INVALIDARG;
  if (!PrepareComFolder()) return E_ACCESSDENIED;
  std::unique_ptr<ClassServer> s(new ClassServer());
  s->m_clsid = clsid;
  s->m_appId = appId;
  s->m_factory = std::move(factory);
  if (!s->m_lock.TryHold(LockName(clsid))) return CO_E_OBJISREG;

  // Holding the class's lock, any socket left at the path is a dead server's.
  const auto path = ClassSocketPath(clsid);
  s->m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->m_listenFd < 0) return HResultFromWin32(ERROR_NOT_ENOUGH_MEMORY);
  unlink(path.c_str());
  sockaddr_un addr;
  int dirFd = -1;
  bool bound = MakeUnixAddress(path, addr, dirFd) &&
               bind(s->m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirFd >= 0) close(dirFd);
  // Any account may connect; the peer check decides who is served.
  if (!bound || chmod(path.c_str(), 0666) != 0 || listen(s->m_listenFd, SOMAXCONN) != 0) {
    unlink(path.c_str());
    return HResultFromWin32(ERROR_ACCESS_DENIED);
  }
  s->m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->m_wakeFd < 0) {
    unlink(path.c_str());
    return HResultFromWin32(ERROR_NOT_ENOUGH_MEMORY);
  }
  ClassServer* self = s.get();
  s->m_acceptThread = std::thread([self] { self->AcceptLoop(); });
  out = std::move(s);
  return S_OK;
}

ClassServer::~ClassServer() {
  Revoke();
  if (m_listenFd >= 0) close(m_listenFd);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void ClassServer::Revoke() {
  if (m_revoked) return;
  m_revoked = true;
  m_stopping.store(true);
  if (m_acceptThread.joinable()) {
    uint64_t one = 1;
    (void)!write(m_wakeFd, &one, sizeof one);
    m_acceptThread.join();
  }
  if (m_listenFd >= 0) {
    close(m_listenFd);
    m_listenFd = -1;
    unlink(ClassSocketPath(m_clsid).c_str());
  }
  m_lock.Release();
  {
    // Only the reading side: a call in progress still sends its answer, so
    // a caller never sees a failure for work that was done.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& c : m_connections)
      if (!c.done) shutdown(c.fd, SHUT_RD);
  }
  // The accept thread is gone, so nothing adds to the list any more.
  for (auto& c : m_connections) {
    if (c.thread.joinable()) c.thread.join();
    close(c.fd);
  }
  m_connections.clear();
}

void ClassServer::ReapLocked() {
  for (auto it = m_connections.begin(); it != m_connections.end();) {
    if (it->done) {
      it->thread.join();
      close(it->fd);
      it = m_connections.erase(it);
    } else {
      ++it;
    }
  }
}

bool ClassServer::RoomForLocked(uid_t uid) const {
  const size_t all = m_connections.size();
  if (all >= kMaxConnections) return false;
  if (uid == 0 || uid == geteuid()) return true;
  if (all >= kMaxConnections - kConnectionsReservedForService) return false;
  const auto own = std::count_if(m_connections.begin(), m_connections.end(),
                                 [uid](const Connection& c) { return c.peer.uid == uid; });
  return static_cast<size_t>(own) < kMaxConnectionsPerAccount;
}

void ClassServer::AcceptLoop() {
  while (!m_stopping.load()) {
    pollfd pfd[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    int rc = poll(pfd, 2, -1);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0 || (pfd[1].revents & POLLIN) != 0) continue;
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Admit(fd);
  }
}

void ClassServer::Admit(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || !AccessListOf(m_appId).Allows(peer.uid)) {
    Greet(fd, E_ACCESSDENIED);
    close(fd);
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  ReapLocked();
  if (!RoomForLocked(peer.uid)) {
    Greet(fd, RPC_S_SERVER_TOO_BUSY);
    close(fd);
    return;
  }
  Connection& c = m_connections.emplace_back();
  c.fd = fd;
  c.peer = Caller{peer.uid, peer.gid, peer.pid};
  Connection* conn = &c;
  try {
    c.thread = std::thread([this, conn] { Serve(conn); });
  } catch (...) {
    m_connections.pop_back();
    Greet(fd, RPC_S_SERVER_TOO_BUSY);
    close(fd);
  }
}

void ClassServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  const Caller caller = connection->peer;
  struct Object {
    IID iid;
    std::unique_ptr<Stub> stub;
  };
  std::map<uint64_t, Object> objects;
  uint64_t nextHandle = 1;

  Greet(fd, S_OK);
  while (WaitForFrame(fd, m_stopping, objects.empty() ? kIdleNoObjectTimeoutMs : kIdleTimeoutMs)) {
    plat::proc::ClockSlices frameWait(kFrameReadTimeoutMs);
    uint8_t length[4];
    uint32_t bodySize = 0;
    if (!plat::proc::TransferAll(fd, length, sizeof length, true, frameWait) || !FrameBodySize(length, true, bodySize))
      break;
    BudgetCharge charge(m_bufferedBytes);
    std::vector<uint8_t> body;
    if (!ReadBody(fd, bodySize, frameWait, charge, body)) break;
    RequestHeader h;
    ArgReader in;
    if (!DecodeRequest(body.data(), body.size(), h, in)) break;

    ArgWriter out;
    HRESULT hr = S_OK;
    try {
      if (h.slot == kSlotCreate && h.handle == 0) {
        std::unique_ptr<Stub> stub;
        if (objects.size() >= kMaxObjectsPerConnection) {
          hr = E_OUTOFMEMORY;
        } else if (!in.Done()) {
          hr = RPC_X_BAD_STUB_DATA;
        } else {
          t_caller = &caller;
          hr = m_factory(h.iid, stub);
          t_caller = nullptr;
          if (SUCCEEDED(hr) && !stub) hr = E_NOINTERFACE;
        }
        if (SUCCEEDED(hr)) {
          const uint64_t handle = nextHandle++;
          objects[handle] = Object{h.iid, std::move(stub)};
          out.Int64(static_cast<int64_t>(handle));
        }
      } else {
        auto it = objects.find(h.handle);
        if (it == objects.end()) {
          hr = RPC_E_DISCONNECTED;
        } else if (!(it->second.iid == h.iid)) {
          hr = E_NOINTERFACE;
        } else if (h.slot == kSlotRelease) {
          objects.erase(it);
        } else {
          t_caller = &caller;
          hr = it->second.stub->Invoke(h.slot, in, out);
          t_caller = nullptr;
        }
      }
    } catch (...) {
      t_caller = nullptr;
      out = ArgWriter{};
      hr = RPC_E_SERVERFAULT;
    }
    std::vector<uint8_t> reply = EncodeReply(hr, out);
    if (reply.empty()) reply = EncodeReply(RPC_X_BAD_STUB_DATA, ArgWriter{});
    if (!SendFrame(fd, reply, kReplyWriteTimeoutMs)) break;
  }
  objects.clear();  // the objects are released on this thread
  // The caller sees the end now; the descriptor is closed when reaped, so its
  // number cannot be reused while Revoke may still shut it down.
  shutdown(fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(m_mutex);
  connection->done = true;
}

}  // namespace plat::com
