#pragma once
// A small interface for the tests of platform/com, with its proxy and stub
// written the way every interface's are, and an object that serves it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/com/access.h"
#include "platform/com/client.h"
#include "platform/com/server.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"

namespace echo_test {

constexpr plat::com::CLSID CLSID_Echo = plat::com::MakeGuid("{0D1E2F30-4152-4637-8899-AABBCCDDEEF0}");
constexpr plat::com::IID IID_IEcho = plat::com::MakeGuid("{0D1E2F30-4152-4637-8899-AABBCCDDEEF1}");
constexpr plat::com::GUID APPID_Echo = plat::com::MakeGuid("{0D1E2F30-4152-4637-8899-AABBCCDDEEF2}");

struct Values {
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string text;
  std::vector<uint8_t> blob;
  bool operator==(const Values&) const = default;
};

class IEcho {
 public:
  virtual ~IEcho() = default;
  virtual HRESULT Echo(const Values& in, Values* out) = 0;         // slot 3
  virtual HRESULT Wait(int32_t ms) = 0;                            // slot 4
  virtual HRESULT WhoCalls(int32_t* uid, int32_t* pid) = 0;        // slot 5
  virtual HRESULT Fail(int32_t hr) = 0;                            // slot 6: returns hr; 0 throws
};

class EchoProxy final : public IEcho {
 public:
  explicit EchoProxy(std::unique_ptr<plat::com::RemoteObject> o) : m_o(std::move(o)) {}
  HRESULT Echo(const Values& in, Values* out) override {
    plat::com::ArgWriter w;
    w.Int32(in.i32).Int64(in.i64).String(in.text).Blob(in.blob);
    plat::com::RemoteObject::Reply r;
    HRESULT hr = m_o->Call(3, w, r);
    if (FAILED(hr)) return hr;
    auto a = r.Args();
    if (!a.Int32(out->i32) || !a.Int64(out->i64) || !a.String(out->text) || !a.Blob(out->blob) || !a.Done())
      return plat::com::RPC_X_BAD_STUB_DATA;
    return hr;
  }
  HRESULT Wait(int32_t ms) override {
    plat::com::ArgWriter w;
    w.Int32(ms);
    plat::com::RemoteObject::Reply r;
    return m_o->Call(4, w, r);
  }
  HRESULT WhoCalls(int32_t* uid, int32_t* pid) override {
    plat::com::RemoteObject::Reply r;
    HRESULT hr = m_o->Call(5, plat::com::ArgWriter{}, r);
    if (FAILED(hr)) return hr;
    auto a = r.Args();
    return a.Int32(*uid) && a.Int32(*pid) && a.Done() ? hr : plat::com::RPC_X_BAD_STUB_DATA;
  }
  HRESULT Fail(int32_t code) override {
    plat::com::ArgWriter w;
    w.Int32(code);
    plat::com::RemoteObject::Reply r;
    return m_o->Call(6, w, r);
  }

 private:
  std::unique_ptr<plat::com::RemoteObject> m_o;
};

class EchoStub final : public plat::com::Stub {
 public:
  explicit EchoStub(std::shared_ptr<IEcho> o) : m_o(std::move(o)) {}
  HRESULT Invoke(uint32_t slot, plat::com::ArgReader& in, plat::com::ArgWriter& out) override {
    switch (slot) {
      case 3: {
        Values v, r;
        if (!in.Int32(v.i32) || !in.Int64(v.i64) || !in.String(v.text) || !in.Blob(v.blob) || !in.Done())
          return plat::com::RPC_X_BAD_STUB_DATA;
        HRESULT hr = m_o->Echo(v, &r);
        out.Int32(r.i32).Int64(r.i64).String(r.text).Blob(r.blob);
        return hr;
      }
      case 4: {
        int32_t ms = 0;
        if (!in.Int32(ms) || !in.Done()) return plat::com::RPC_X_BAD_STUB_DATA;
        return m_o->Wait(ms);
      }
      case 5: {
        int32_t uid = -1, pid = -1;
        if (!in.Done()) return plat::com::RPC_X_BAD_STUB_DATA;
        HRESULT hr = m_o->WhoCalls(&uid, &pid);
        out.Int32(uid).Int32(pid);
        return hr;
      }
      case 6: {
        int32_t code = 0;
        if (!in.Int32(code) || !in.Done()) return plat::com::RPC_X_BAD_STUB_DATA;
        return m_o->Fail(code);
      }
      default:
        return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  std::shared_ptr<IEcho> m_o;
};

class EchoObject final : public IEcho {
 public:
  static inline std::atomic<int> s_live{0};
  EchoObject() { ++s_live; }
  ~EchoObject() override { --s_live; }

  HRESULT Echo(const Values& in, Values* out) override {
    *out = in;
    return S_OK;
  }
  HRESULT Wait(int32_t ms) override {
    plat::SleepMs(static_cast<uint32_t>(ms));
    return S_OK;
  }
  HRESULT WhoCalls(int32_t* uid, int32_t* pid) override {
    plat::com::Caller c;
    if (!plat::com::CurrentCaller(c)) return E_FAIL;
    *uid = static_cast<int32_t>(c.uid);
    *pid = static_cast<int32_t>(c.pid);
    return S_OK;
  }
  HRESULT Fail(int32_t hr) override {
    if (hr == 0) throw std::runtime_error("asked to throw");
    return hr;
  }
};

// Serves one new EchoObject per activation.
inline HRESULT RegisterEcho(std::unique_ptr<plat::com::ClassServer>& out) {
  return plat::com::ClassServer::Register(
      CLSID_Echo, APPID_Echo,
      [](const plat::com::IID& iid, std::unique_ptr<plat::com::Stub>& stub) -> HRESULT {
        if (!(iid == IID_IEcho)) return E_NOINTERFACE;
        stub = std::make_unique<EchoStub>(std::make_shared<EchoObject>());
        return S_OK;
      },
      out);
}

inline HRESULT CreateEcho(std::unique_ptr<IEcho>& out) {
  std::unique_ptr<plat::com::RemoteObject> o;
  HRESULT hr = plat::com::CoCreateInstance(CLSID_Echo, IID_IEcho, o);
  if (SUCCEEDED(hr)) out = std::make_unique<EchoProxy>(std::move(o));
  return hr;
}

// A connection to the echo class made by hand, the server's greeting read
// into `greeting` when given; -1 when it cannot be made.
inline int RawConnect(HRESULT* greeting = nullptr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  int dirFd = -1;
  if (!plat::MakeUnixAddress(plat::com::ClassSocketPath(CLSID_Echo), addr, dirFd) ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    fd = -1;
  }
  if (dirFd >= 0) close(dirFd);
  uint8_t g[8];
  if (fd >= 0 && recv(fd, g, sizeof g, MSG_WAITALL) == 8 && greeting != nullptr)
    *greeting = static_cast<HRESULT>(plat::LoadU32le(g + 4));
  return fd;
}

}  // namespace echo_test
