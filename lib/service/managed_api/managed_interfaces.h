#pragma once
// The managed-code support class of the protection service as the managed
// transport agent reaches it: FManagedCodeSupport (IFManagedCodeSupport),
// the agent's own IFSettingsChangeListener, their ids, the proxy
// (CoCreateManagedCodeSupport), the stub (MakeManagedCodeSupportStub) over
// platform/com, and the listener's endpoint in the agent's process.
//
// Wire form (wire.h arguments; slots after those of IDispatch; the
// encodings of managed_wire.h in Blob arguments):
//   IFManagedCodeSupport
//     7  ping                       -
//     8  getSettings                Int32 stype; out BSTR
//     9  setSettingsListener        Int32 stype, BSTR endpoint (null: none)
//     10 sendAlert                  Int32 severity, Int32 id, SAFEARRAY args
//     11 updateTransportStatistics  RECORD inbound, outbound, internal
//     12 getHealthStatus            out BSTR
//   IFSettingsChangeListener (served by the agent on its endpoint)
//     7  settingsChanged            Int32 mask, BSTR settings
//     8  resetStatistics            Int32 type, Int32 mask
//
// A listener endpoint is a Unix stream socket the agent's process listens
// on (ListenerEndpoint); setSettingsListener passes its path. The service
// calls it as a client (ConnectSettingsListener) only when the process
// listening there runs as the account that registered it, and bounds every
// call by a time-out. Frames are those of wire.h (request, reply), one call
// at a time per connection, without a greeting.
//
// A proxy owns its connection and is used by one thread at a time. Texts
// are UTF-8 in memory, UTF-16LE on the wire.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "foundation/statistics/transport_statistics.h"
#include "lib/service/managed_api/managed_wire.h"
#include "platform/com/guid.h"
#include "platform/com/server.h"
#include "platform/types.h"

namespace velmoran::managed {

constexpr plat::com::CLSID CLSID_FManagedCodeSupport = plat::com::MakeGuid("{504563AC-A43C-434c-AFEF-21B540245D6B}");
constexpr plat::com::IID IID_IFManagedCodeSupport = plat::com::MakeGuid("{504563AC-A43C-434C-AFEF-21B540245D64}");
constexpr plat::com::IID IID_IFSettingsChangeListener =
    plat::com::MakeGuid("{504563AC-A43C-434C-AFEF-21B540245D90}");

// Milliseconds one call of the service into a listener may take, connect
// included; a hung agent holds a notification pass no longer.
constexpr uint32_t kListenerCallTimeoutMs = 10000;

class IFManagedCodeSupport {
 public:
  static constexpr uint32_t kSlotPing = 7;
  static constexpr uint32_t kSlotGetSettings = 8;
  static constexpr uint32_t kSlotSetSettingsListener = 9;
  static constexpr uint32_t kSlotSendAlert = 10;
  static constexpr uint32_t kSlotUpdateTransportStatistics = 11;
  static constexpr uint32_t kSlotGetHealthStatus = 12;

  virtual ~IFManagedCodeSupport() = default;
  virtual HRESULT ping() = 0;
  virtual HRESULT getSettings(uint32_t stype, Bstr* pResult) = 0;
  // `endpoint`: the path of the agent's ListenerEndpoint, null to unregister.
  virtual HRESULT setSettingsListener(uint32_t stype, const Bstr& endpoint) = 0;
  virtual HRESULT sendAlert(uint32_t severity, uint32_t id, const SafeArray* args) = 0;
  virtual HRESULT updateTransportStatistics(const tagTRANSPORT_STATISTICS* inbStat,
                                            const tagTRANSPORT_STATISTICS* outbStat,
                                            const tagTRANSPORT_STATISTICS* intlStat) = 0;
  virtual HRESULT getHealthStatus(Bstr* pResult) = 0;
};

// Implemented by the agent, served on its ListenerEndpoint.
class IFSettingsChangeListener {
 public:
  static constexpr uint32_t kSlotSettingsChanged = 7;
  static constexpr uint32_t kSlotResetStatistics = 8;

  virtual ~IFSettingsChangeListener() = default;
  virtual HRESULT settingsChanged(uint32_t mask, const std::string& settings) = 0;
  virtual HRESULT resetStatistics(uint32_t type, uint32_t mask) = 0;
};

// A proxy on a new object of the class the service serves.
HRESULT CoCreateManagedCodeSupport(std::unique_ptr<IFManagedCodeSupport>& out);
// The server half over an object of the class.
std::unique_ptr<plat::com::Stub> MakeManagedCodeSupportStub(std::shared_ptr<IFManagedCodeSupport> object);

// The server half of a listener (what ListenerEndpoint serves).
std::unique_ptr<plat::com::Stub> MakeSettingsListenerStub(std::shared_ptr<IFSettingsChangeListener> listener);

// The service's side of a listener: a proxy on the endpoint at `path`,
// checked to be served by `owner` (S_OK), E_ACCESSDENIED when another
// account listens there, RPC_S_SERVER_UNAVAILABLE when nobody does,
// E_INVALIDARG for a path that is not absolute or too long. Every call
// connects anew and answers RPC_S_CALL_FAILED after `timeoutMs`.
HRESULT ConnectSettingsListener(const std::string& path, uid_t owner, uint32_t timeoutMs,
                                std::shared_ptr<IFSettingsChangeListener>& out);

// The agent's side: serves `listener` on a socket at `path` (in a folder of
// this process's account) on a thread of its own, to callers of root or
// this account, one connection at a time. Stop (also the destructor) ends
// the thread after the call in progress.
class ListenerEndpoint {
 public:
  static HRESULT Start(const std::filesystem::path& path, std::shared_ptr<IFSettingsChangeListener> listener,
                       std::unique_ptr<ListenerEndpoint>& out);
  ~ListenerEndpoint();
  ListenerEndpoint(const ListenerEndpoint&) = delete;
  ListenerEndpoint& operator=(const ListenerEndpoint&) = delete;
  const std::filesystem::path& Path() const { return m_path; }
  void Stop();

 private:
  ListenerEndpoint() = default;
  void Loop();
  void Serve(int fd);
  std::filesystem::path m_path;
  std::shared_ptr<IFSettingsChangeListener> m_listener;
  std::unique_ptr<plat::com::Stub> m_stub;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace velmoran::managed
