#pragma once
// Serving a class to other processes: the server side of platform/com.
//
// ClassServer::Register listens on the class's socket (access.h) and serves
// each connection on a thread of its own. The caller's account is checked
// (SO_PEERCRED against the application's AccessList) before a byte is read;
// then request frames (wire.h) are read one at a time and answered in order.
// A create request asks the class factory for a stub of the wanted
// interface; the object lives until its connection closes.
//
// Bounds: kMaxConnections connections at once; an account other than root
// and the server's own holds at most kMaxConnectionsPerAccount of them, and
// the last kConnectionsReservedForService are for those two accounts only (a
// connection beyond these is greeted with RPC_S_SERVER_TOO_BUSY and closed).
// kMaxObjectsPerConnection objects per connection, frames of at most
// kMaxFrameBytes. A frame's body is read as its bytes arrive, its buffer
// growing from kFrameChunkBytes; what the buffers of all connections hold
// beyond their first kFrameChunkBytes must fit in kMaxBufferedFrameBytes,
// and a frame that would pass it ends its connection. A frame once begun must
// have arrived within kFrameReadTimeoutMs; a connection idle for
// kIdleTimeoutMs is closed, one that holds no object after
// kIdleNoObjectTimeoutMs; a reply the caller does not take within
// kReplyWriteTimeoutMs ends the connection. Times run on the platform clock.
//
// Stubs run on the connection threads, several at once for different
// connections. A stub or factory that throws answers RPC_E_SERVERFAULT.
// During a call CurrentCaller() gives the caller's credentials.
//
// Revoke (also run by the destructor) removes the socket, ends every
// connection and joins the threads: a request not yet read is dropped (its
// caller sees RPC_S_CALL_FAILED), a call in progress finishes and is
// answered. It must not run on a connection thread. Lock order: the
// server's own lock only, never held while a stub or factory runs.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/guid.h"
#include "platform/com/wire.h"
#include "platform/named/named.h"

namespace plat::com {

constexpr size_t kMaxConnections = 64;
// Connections one calling account may hold (root and the server's own
// account aside): a quarter of all, so that one account cannot crowd out the
// others.
constexpr size_t kMaxConnectionsPerAccount = 16;
// The last connections, which only root and the server's own account may
// take: room for the service's own callers however many other accounts call.
constexpr size_t kConnectionsReservedForService = 16;
static_assert(kConnectionsReservedForService < kMaxConnections);
constexpr size_t kMaxObjectsPerConnection = 64;
constexpr uint32_t kFrameReadTimeoutMs = 10000;
constexpr uint32_t kIdleTimeoutMs = 600000;
// Milliseconds a connection without objects may stay idle: such a connection
// only waits for its client's next activation, and a minute serves a burst of
// them while a held share comes back ten times sooner than kIdleTimeoutMs.
constexpr uint32_t kIdleNoObjectTimeoutMs = 60000;
constexpr uint32_t kReplyWriteTimeoutMs = 10000;
// Bytes by which a frame's buffer first grows: most calls fit in one piece,
// so the budget below never refuses them.
constexpr size_t kFrameChunkBytes = 64u * 1024u;
// Bytes the buffers of frames being read may hold together, beyond the first
// kFrameChunkBytes of each: four frames of the largest size at once.
constexpr size_t kMaxBufferedFrameBytes = 4 * kMaxFrameBytes;

// The server half of one interface on one object.
class Stub {
 public:
  virtual ~Stub() = default;
  // Runs method `slot` with the request's arguments and writes its out
  // arguments; returns the method's result, RPC_X_BAD_STUB_DATA when the
  // arguments do not decode, RPC_S_PROCNUM_OUT_OF_RANGE for an unknown slot.
  virtual HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) = 0;
};

// Makes a stub for a (new or shared) object of the class: S_OK with `stub`
// set, E_NOINTERFACE for an interface the class lacks, or another failure.
using ClassFactory = std::function<HRESULT(const IID& iid, std::unique_ptr<Stub>& stub)>;

struct Caller {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};
// The credentials of the caller whose call runs on this thread; false
// outside a call.
bool CurrentCaller(Caller& out);

class ClassServer {
 public:
  // Starts serving the class. E_ACCESSDENIED when run/com is not confined,
  // CO_E_OBJISREG when another server holds the class, a system error when
  // the socket cannot be made.
  static HRESULT Register(const CLSID& clsid, const GUID& appId, ClassFactory factory,
                          std::unique_ptr<ClassServer>& out);
  ~ClassServer();
  ClassServer(const ClassServer&) = delete;
  ClassServer& operator=(const ClassServer&) = delete;

  void Revoke();
  // Bytes the frames being read hold against kMaxBufferedFrameBytes.
  size_t BufferedFrameBytes() const { return m_bufferedBytes.load(); }

 private:
  struct Connection {
    int fd = -1;
    Caller peer;
    std::thread thread;
    bool done = false;
  };

  ClassServer() = default;
  void AcceptLoop();
  void Admit(int fd);
  void Serve(Connection* connection);
  void ReapLocked();
  bool RoomForLocked(uid_t uid) const;

  CLSID m_clsid;
  GUID m_appId;
  ClassFactory m_factory;
  plat::LockFile m_lock;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  std::thread m_acceptThread;
  std::mutex m_mutex;
  std::list<Connection> m_connections;
  // Bytes charged to kMaxBufferedFrameBytes by the frames being read.
  std::atomic<size_t> m_bufferedBytes{0};
  std::atomic<bool> m_stopping{false};
  bool m_revoked = false;
};

// A factory that hands every activation the one object of the class, made by
// `make` on the first activation that needs it. A `make` that fails (null)
// fails that activation with E_OUTOFMEMORY; the next activation tries again.
template <class I>
ClassFactory SingletonFactory(const IID& iid, std::function<std::shared_ptr<I>()> make,
                              std::function<std::unique_ptr<Stub>(std::shared_ptr<I>)> stubOf) {
  struct State {
    std::mutex mutex;
    std::shared_ptr<I> object;
  };
  auto state = std::make_shared<State>();
  return [state, iid, make = std::move(make), stubOf = std::move(stubOf)](const IID& wanted,
                                                                          std::unique_ptr<Stub>& stub) -> HRESULT {
    if (!(wanted == iid)) return E_NOINTERFACE;
    std::shared_ptr<I> object;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (!state->object) state->object = make();
      object = state->object;
    }
    if (!object) return E_OUTOFMEMORY;
    stub = stubOf(std::move(object));
    return stub ? S_OK : E_OUTOFMEMORY;
  };
}

}  // namespace plat::com
