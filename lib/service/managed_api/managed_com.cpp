// The managed-code interfaces over platform/com: the class's proxy and stub,
// and the listener's endpoint and proxy.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/service/managed_api/managed_interfaces.h"
#include "platform/com/client.h"
#include "platform/local_socket.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"

namespace velmoran::managed {

namespace {

using plat::com::ArgReader;
using plat::com::ArgWriter;
using plat::com::RemoteObject;
using plat::com::RPC_X_BAD_STUB_DATA;

HRESULT CallForBstr(RemoteObject& object, uint32_t slot, const ArgWriter& in, Bstr* pResult) {
  if (pResult == nullptr) return E_INVALIDARG;
  pResult->reset();
  Bstr value;
  HRESULT hr = object.CallAndRead(slot, in, [&](ArgReader& r) { return ReadBstr(r, value); });
  if (SUCCEEDED(hr)) *pResult = std::move(value);
  return hr;
}

class ManagedProxy final : public IFManagedCodeSupport {
 public:
  explicit ManagedProxy(std::unique_ptr<RemoteObject> object) : m_object(std::move(object)) {}

  HRESULT ping() override { return Call(kSlotPing, ArgWriter()); }
  HRESULT getSettings(uint32_t stype, Bstr* pResult) override {
    ArgWriter in;
    in.Int32(static_cast<int32_t>(stype));
    return CallForBstr(*m_object, kSlotGetSettings, in, pResult);
  }
  HRESULT setSettingsListener(uint32_t stype, const Bstr& endpoint) override {
    ArgWriter in;
    in.Int32(static_cast<int32_t>(stype));
    WriteBstr(in, endpoint);
    return Call(kSlotSetSettingsListener, in);
  }
  HRESULT sendAlert(uint32_t severity, uint32_t id, const SafeArray* args) override {
    ArgWriter in;
    in.Int32(static_cast<int32_t>(severity)).Int32(static_cast<int32_t>(id));
    WriteSafeArray(in, args);
    return Call(kSlotSendAlert, in);
  }
  HRESULT updateTransportStatistics(const tagTRANSPORT_STATISTICS* inbStat, const tagTRANSPORT_STATISTICS* outbStat,
                                    const tagTRANSPORT_STATISTICS* intlStat) override {
    ArgWriter in;
    WriteStatisticsRecord(in, inbStat);
    WriteStatisticsRecord(in, outbStat);
    WriteStatisticsRecord(in, intlStat);
    return Call(kSlotUpdateTransportStatistics, in);
  }
  HRESULT getHealthStatus(Bstr* pResult) override {
    return CallForBstr(*m_object, kSlotGetHealthStatus, ArgWriter(), pResult);
  }

 private:
  HRESULT Call(uint32_t slot, const ArgWriter& in) {
    return m_object->CallAndRead(slot, in, [](ArgReader&) { return true; });
  }
  std::unique_ptr<RemoteObject> m_object;
};

class ManagedStub final : public plat::com::Stub {
 public:
  explicit ManagedStub(std::shared_ptr<IFManagedCodeSupport> object) : m_object(std::move(object)) {}

  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter& out) override {
    using I = IFManagedCodeSupport;
    switch (slot) {
      case I::kSlotPing:
        return in.Done() ? m_object->ping() : RPC_X_BAD_STUB_DATA;
      case I::kSlotGetSettings: {
        int32_t stype = 0;
        if (!in.Int32(stype) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        Bstr result;
        HRESULT hr = m_object->getSettings(static_cast<uint32_t>(stype), &result);
        WriteBstr(out, result);
        return hr;
      }
      case I::kSlotSetSettingsListener: {
        int32_t stype = 0;
        Bstr endpoint;
        if (!in.Int32(stype) || !ReadBstr(in, endpoint) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        return m_object->setSettingsListener(static_cast<uint32_t>(stype), endpoint);
      }
      case I::kSlotSendAlert: {
        int32_t severity = 0, id = 0;
        bool present = false;
        SafeArray args;
        if (!in.Int32(severity) || !in.Int32(id) || !ReadSafeArray(in, present, args) || !in.Done())
          return RPC_X_BAD_STUB_DATA;
        return m_object->sendAlert(static_cast<uint32_t>(severity), static_cast<uint32_t>(id),
                                   present ? &args : nullptr);
      }
      case I::kSlotUpdateTransportStatistics: {
        tagTRANSPORT_STATISTICS records[3];
        bool present[3] = {};
        for (int i = 0; i < 3; ++i)
          if (!ReadStatisticsRecord(in, present[i], records[i])) return RPC_X_BAD_STUB_DATA;
        if (!in.Done()) return RPC_X_BAD_STUB_DATA;
        return m_object->updateTransportStatistics(present[0] ? &records[0] : nullptr,
                                                   present[1] ? &records[1] : nullptr,
                                                   present[2] ? &records[2] : nullptr);
      }
      case I::kSlotGetHealthStatus: {
        if (!in.Done()) return RPC_X_BAD_STUB_DATA;
        Bstr result;
        HRESULT hr = m_object->getHealthStatus(&result);
        WriteBstr(out, result);
        return hr;
      }
      default:
        return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  std::shared_ptr<IFManagedCodeSupport> m_object;
};

class ListenerStub final : public plat::com::Stub {
 public:
  explicit ListenerStub(std::shared_ptr<IFSettingsChangeListener> listener) : m_listener(std::move(listener)) {}
  HRESULT Invoke(uint32_t slot, ArgReader& in, ArgWriter&) override {
    int32_t a = 0, b = 0;
    switch (slot) {
      case IFSettingsChangeListener::kSlotSettingsChanged: {
        Bstr settings;
        if (!in.Int32(a) || !ReadBstr(in, settings) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        return m_listener->settingsChanged(static_cast<uint32_t>(a), settings.value_or(std::string()));
      }
      case IFSettingsChangeListener::kSlotResetStatistics:
        if (!in.Int32(a) || !in.Int32(b) || !in.Done()) return RPC_X_BAD_STUB_DATA;
        return m_listener->resetStatistics(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
      default:
        return plat::com::RPC_S_PROCNUM_OUT_OF_RANGE;
    }
  }

 private:
  std::shared_ptr<IFSettingsChangeListener> m_listener;
};

// Connects to a listener endpoint before `wait` expires; the descriptor, or
// -1 with `hr` set.
int ConnectEndpoint(const std::string& path, uid_t owner, plat::proc::ClockSlices& wait, HRESULT& hr) {
  hr = plat::com::RPC_S_SERVER_UNAVAILABLE;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  int dirFd = -1;
  bool ok = plat::MakeUnixAddress(path, addr, dirFd);
  while (ok) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ok = (errno == EAGAIN || errno == EINTR) && !wait.Expired();
    if (ok) wait.Sleep(1);
  }
  if (dirFd >= 0) close(dirFd);
  if (ok) {
    // Nothing is sent before the peer's account is known to be the owner's.
    ucred peer{};
    socklen_t len = sizeof peer;
    ok = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == owner;
    if (!ok) hr = E_ACCESSDENIED;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  hr = S_OK;
  return fd;
}

bool ReadFrame(int fd, bool request, plat::proc::ClockSlices& wait, std::vector<uint8_t>& body) {
  uint8_t length[4];
  uint32_t size = 0;
  if (!plat::proc::TransferAll(fd, length, sizeof length, true, wait) ||
      !plat::com::FrameBodySize(length, request, size))
    return false;
  body.assign(size, 0);
  return plat::proc::TransferAll(fd, body.data(), size, true, wait);
}

class ListenerProxy final : public IFSettingsChangeListener {
 public:
  ListenerProxy(std::string path, uid_t owner, uint32_t timeoutMs)
      : m_path(std::move(path)), m_owner(owner), m_timeoutMs(timeoutMs) {}

  HRESULT settingsChanged(uint32_t mask, const std::string& settings) override {
    ArgWriter in;
    in.Int32(static_cast<int32_t>(mask));
    WriteBstr(in, settings);
    return Call(IFSettingsChangeListener::kSlotSettingsChanged, in);
  }
  HRESULT resetStatistics(uint32_t type, uint32_t mask) override {
    ArgWriter in;
    in.Int32(static_cast<int32_t>(type)).Int32(static_cast<int32_t>(mask));
    return Call(IFSettingsChangeListener::kSlotResetStatistics, in);
  }

 private:
  // One connection per call: a listener that timed out leaves nothing behind.
  HRESULT Call(uint32_t slot, const ArgWriter& in) {
    std::vector<uint8_t> request = plat::com::EncodeRequest({0, IID_IFSettingsChangeListener, slot}, in);
    if (request.empty()) return E_INVALIDARG;
    plat::proc::ClockSlices wait(m_timeoutMs);
    HRESULT hr = S_OK;
    int fd = ConnectEndpoint(m_path, m_owner, wait, hr);
    if (fd < 0) return hr;
    std::vector<uint8_t> body;
    HRESULT result = plat::com::RPC_S_CALL_FAILED;
    ArgReader out;
    if (plat::proc::TransferAll(fd, request.data(), request.size(), false, wait) && ReadFrame(fd, false, wait, body) &&
        !plat::com::DecodeReply(body.data(), body.size(), result, out))
      result = RPC_X_BAD_STUB_DATA;
    close(fd);
    return result;
  }
  std::string m_path;
  uid_t m_owner;
  uint32_t m_timeoutMs;
};

}  // namespace

HRESULT CoCreateManagedCodeSupport(std::unique_ptr<IFManagedCodeSupport>& out) {
  out.reset();
  std::unique_ptr<RemoteObject> object;
  HRESULT hr = plat::com::CoCreateInstance(CLSID_FManagedCodeSupport, IID_IFManagedCodeSupport, object);
  if (SUCCEEDED(hr)) out = std::make_unique<ManagedProxy>(std::move(object));
  return hr;
}

std::unique_ptr<plat::com::Stub> MakeManagedCodeSupportStub(std::shared_ptr<IFManagedCodeSupport> object) {
  return std::make_unique<ManagedStub>(std::move(object));
}

std::unique_ptr<plat::com::Stub> MakeSettingsListenerStub(std::shared_ptr<IFSettingsChangeListener> listener) {
  return std::make_unique<ListenerStub>(std::move(listener));
}

HRESULT ConnectSettingsListener(const std::string& path, uid_t owner, uint32_t timeoutMs,
                                std::shared_ptr<IFSettingsChangeListener>& out) {
  out.reset();
  if (path.empty() || path.front() != '/' || path.size() > MAX_PATH || path.find('\0') != std::string::npos)
    return E_INVALIDARG;
  plat::proc::ClockSlices wait(timeoutMs);
  HRESULT hr = S_OK;
  int fd = ConnectEndpoint(path, owner, wait, hr);
  if (fd < 0) return hr;
  close(fd);
  out = std::make_shared<ListenerProxy>(path, owner, timeoutMs);
  return S_OK;
}

HRESULT ListenerEndpoint::Start(const std::filesystem::path& path, std::shared_ptr<IFSettingsChangeListener> listener,
                                std::unique_ptr<ListenerEndpoint>& out) {
  out.reset();
  std::unique_ptr<ListenerEndpoint> e(new ListenerEndpoint());
  e->m_path = path;
  e->m_stub = MakeSettingsListenerStub(listener);
  e->m_listener = std::move(listener);
  std::string error;
  e->m_listenFd = plat::ListenLocal(path, error);
  if (e->m_listenFd < 0) return E_FAIL;
  if (pipe2(e->m_wake, O_CLOEXEC) != 0) return E_FAIL;
  e->m_thread = std::thread([p = e.get()] { p->Loop(); });
  out = std::move(e);
  return S_OK;
}

ListenerEndpoint::~ListenerEndpoint() {
  Stop();
  for (int fd : {m_listenFd, m_wake[0], m_wake[1]})
    if (fd >= 0) close(fd);
}

void ListenerEndpoint::Stop() {
  if (!m_thread.joinable()) return;
  char c = 0;
  (void)!write(m_wake[1], &c, 1);
  m_thread.join();
  unlink(m_path.c_str());
}

void ListenerEndpoint::Loop() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (plat::PeerTrusted(fd)) Serve(fd);
    close(fd);
  }
}

void ListenerEndpoint::Serve(int fd) {
  plat::proc::ClockSlices wait(plat::com::kFrameReadTimeoutMs);
  std::vector<uint8_t> body;
  if (!ReadFrame(fd, true, wait, body)) return;
  plat::com::RequestHeader header;
  ArgReader in;
  ArgWriter out;
  HRESULT hr = RPC_X_BAD_STUB_DATA;
  if (plat::com::DecodeRequest(body.data(), body.size(), header, in)) {
    if (!(header.iid == IID_IFSettingsChangeListener)) {
      hr = E_NOINTERFACE;
    } else {
      try {
        hr = m_stub->Invoke(header.slot, in, out);
      } catch (...) {
        hr = plat::com::RPC_E_SERVERFAULT;
      }
    }
  }
  std::vector<uint8_t> reply = plat::com::EncodeReply(hr, out);
  plat::proc::ClockSlices replyWait(plat::com::kReplyWriteTimeoutMs);
  plat::proc::TransferAll(fd, reply.data(), reply.size(), false, replyWait);
}

}  // namespace velmoran::managed
