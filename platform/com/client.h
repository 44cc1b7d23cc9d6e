#pragma once
// Calling a class that another process serves: the client side of
// platform/com. Hand-written proxies of each interface sit on RemoteObject.
//
// CoCreateInstance connects to the class's socket (access.h), accepts only a
// server running as root or as this process's account behind a confined
// run/com, reads the server's greeting and asks for a new object with the
// wanted interface. The RemoteObject owns that connection while it lives:
// one object per connection, calls on it run one at a time under its lock.
// Destroying it releases the object in the server (without waiting for the
// answer) and keeps the connection, up to kMaxIdleConnections per class, for
// a later activation, which reads that answer first; a kept connection found
// closed is dropped and a new one made. Kept connections belong to the
// current machine root and are closed when it changes.
//
// When nobody serves the class and its application names a service
// (HKEY_CLASSES_ROOT\CLSID\{clsid} value "AppID", then AppID\{appid} value
// "LocalService"), activation starts that service through platform/services
// and waits up to kServiceStartWaitMs for the class to be served.
//
// Results of activation: RPC_S_SERVER_UNAVAILABLE (0x800706BA) when the
// class is not served (or only by an untrusted server); the greeting's
// failure (E_ACCESSDENIED, RPC_S_SERVER_TOO_BUSY); the class factory's
// result. A call returns the method's result; RPC_S_CALL_FAILED
// (0x800706BE) when the connection is lost or no reply comes within
// kCallTimeoutMs, after which the object stays unusable; E_INVALIDARG when
// the arguments do not fit in a frame. Times run on the platform clock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/wire.h"

namespace plat::com {

constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr uint32_t kGreetingTimeoutMs = 5000;
constexpr uint32_t kCallTimeoutMs = 300000;
constexpr uint32_t kServiceStartWaitMs = 30000;
constexpr size_t kMaxIdleConnections = 4;

class RemoteObject {
 public:
  struct Reply {
    HRESULT hr = S_OK;
    std::vector<uint8_t> body;  // the reply frame's body: HRESULT, then the out arguments
    ArgReader Args() const { return body.size() >= 4 ? ArgReader(body.data() + 4, body.size() - 4) : ArgReader(); }
  };

  ~RemoteObject();
  RemoteObject(const RemoteObject&) = delete;
  RemoteObject& operator=(const RemoteObject&) = delete;

  // Calls method `slot` of the object's interface; the method's result (also
  // in reply.hr) or a failure of the call layer.
  HRESULT Call(uint32_t slot, const ArgWriter& in, Reply& reply);
  // Calls `slot` and reads its out arguments with `read` (a bool(ArgReader&));
  // a reply whose out arguments do not decode gives RPC_X_BAD_STUB_DATA, a
  // failed call layer its failure.
  template <class Read>
  HRESULT CallAndRead(uint32_t slot, const ArgWriter& in, Read read) {
    Reply reply;
    const HRESULT hr = Call(slot, in, reply);
    if (reply.body.empty()) return hr;  // the call layer failed; nothing came back
    ArgReader out = reply.Args();
    if (!read(out) || !out.Done()) return RPC_X_BAD_STUB_DATA;
    return hr;
  }
  const IID& Iid() const { return m_iid; }

 private:
  friend HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, std::unique_ptr<RemoteObject>& out);

// A communication failure (the peer could not be reached or the call was
// lost): 0x800706A4..0x800706F7 (RPC errors 1700..1783) or
// 0x80010001..0x8001FFFF (the RPC facility).
inline bool IsRpcClassFailure(HRESULT hr) {
  const uint32_t v = static_cast<uint32_t>(hr);
  return (v >= 0x800706A4u && v <= 0x800706F7u) || (v >= 0x80010001u && v <= 0x8001FFFFu);
}
  RemoteObject(const CLSID& clsid, const IID& iid, int fd, int pendingReplies)
      : m_clsid(clsid), m_iid(iid), m_fd(fd), m_pendingReplies(pendingReplies) {}
  // Asks the server for the object (RPC_S_CALL_FAILED when the connection
  // has failed).
  HRESULT Create();

  std::mutex m_mutex;
  CLSID m_clsid;
  IID m_iid;
  int m_fd;
  int m_pendingReplies;  // answers of releases sent without waiting
  uint64_t m_handle = 0;
  bool m_broken = false;
};

HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, std::unique_ptr<RemoteObject>& out);

// A communication failure (the peer could not be reached or the call was
// lost): 0x800706A4..0x800706F7 (RPC errors 1700..1783) or
// 0x80010001..0x8001FFFF (the RPC facility).
inline bool IsRpcClassFailure(HRESULT hr) {
  const uint32_t v = static_cast<uint32_t>(hr);
  return (v >= 0x800706A4u && v <= 0x800706F7u) || (v >= 0x80010001u && v <= 0x8001FFFFu);
}

}  // namespace plat::com
