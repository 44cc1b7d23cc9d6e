#pragma once
// The server side of the managed-code support class (lib/service/managed_api):
// FManagedCodeSupport, the object the managed transport agent creates to
// ping the service, fetch its settings documents and health report,
// register a settings listener, raise alerts and deliver its transport
// statistics; and its registration with platform/com.
//
// Each activation makes a new object; the object lives while the agent's
// connection holds it, and its end unregisters its listener. The documents
// and the health report are the program's (ManagedCodeSources); the
// listener registry is lib/service/common's. Methods run concurrently on the
// COM call threads, guarded (a caught fault gives E_FAIL); the object's own
// fields are under its lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/service/common/com_server.h"
#include "lib/service/common/transport_listeners.h"
#include "lib/service/managed_api/managed_interfaces.h"

namespace velmoran::managed {

// What the class reads from the rest of the service.
struct ManagedCodeSources {
  // The cached settings document that stype selects (bit 30 transport,
  // wins; bit 29 store; otherwise all settings); empty before the first
  // build.
  std::function<std::string(uint32_t stype)> settingsDocument;
  // The health report; std::nullopt while there is no management-agent
  // session.
  std::function<Bstr()> healthReport;
  // Milliseconds one call into a listener may take.
  uint32_t listenerTimeoutMs = kListenerCallTimeoutMs;
};

class FManagedCodeSupport final : public IFManagedCodeSupport {
 public:
  explicit FManagedCodeSupport(ManagedCodeSources sources) : m_sources(std::move(sources)) {}
  // The final release: unregisters the listener.
  ~FManagedCodeSupport() override;

  HRESULT ping() override;
  HRESULT getSettings(uint32_t stype, Bstr* pResult) override;
  HRESULT setSettingsListener(uint32_t stype, const Bstr& endpoint) override;
  HRESULT sendAlert(uint32_t severity, uint32_t id, const SafeArray* args) override;
  HRESULT updateTransportStatistics(const tagTRANSPORT_STATISTICS* inbStat, const tagTRANSPORT_STATISTICS* outbStat,
                                    const tagTRANSPORT_STATISTICS* intlStat) override;
  HRESULT getHealthStatus(Bstr* pResult) override;

  // Registers (or with null unregisters) a listener object directly.
  void SetListener(uint32_t stype, std::shared_ptr<::IFSettingsChangeListener> listener);

 private:
  ManagedCodeSources m_sources;
  std::mutex m_mutex;
  std::shared_ptr<::IFSettingsChangeListener> m_listener;
  uint32_t m_stype = 0;
};

// The class with its records' names; each activation an object over
// `sources`.
velmoran::service::ServedClass ManagedCodeSupportClass(ManagedCodeSources sources);

}  // namespace velmoran::managed
