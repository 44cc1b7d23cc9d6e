#include "service/managed/managed_code_support.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/statistics/statistics.h"
#include "lib/service/common/service_state.h"
#include "platform/com/server.h"

namespace velmoran::managed {

namespace {

// Arguments an alert carries at most.
constexpr uint32_t kMaxAlertArguments = 9;

// The agent's listener as the service's registry calls it.
class RegisteredListener final : public ::IFSettingsChangeListener {
 public:
  explicit RegisteredListener(std::shared_ptr<managed::IFSettingsChangeListener> agent) : m_agent(std::move(agent)) {}
  HRESULT settingsChanged(uint32_t mask, const std::string& settings) override {
    return m_agent->settingsChanged(mask, settings);
  }
  HRESULT resetStatistics(uint32_t type, uint32_t mask) override { return m_agent->resetStatistics(type, mask); }

 private:
  std::shared_ptr<managed::IFSettingsChangeListener> m_agent;
};

}  // namespace

FManagedCodeSupport::~FManagedCodeSupport() { SetListener(0, nullptr); }

HRESULT FManagedCodeSupport::ping() { return g_bServiceReady.load() ? S_OK : E_PENDING; }

HRESULT FManagedCodeSupport::getSettings(uint32_t stype, Bstr* pResult) {
  if (pResult == nullptr) return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    pResult->reset();
    std::string document = m_sources.settingsDocument ? m_sources.settingsDocument(stype) : std::string();
    if (!document.empty()) *pResult = std::move(document);
    return S_OK;
  });
}

void FManagedCodeSupport::SetListener(uint32_t stype, std::shared_ptr<::IFSettingsChangeListener> listener) {
  std::shared_ptr<::IFSettingsChangeListener> previous;  // released outside the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stype = stype;
  previous = std::move(m_listener);
  m_listener = listener;
  SetSettingsListener(this, std::move(listener), stype);
}

HRESULT FManagedCodeSupport::setSettingsListener(uint32_t stype, const Bstr& endpoint) {
  return NvGuardedCall([&]() -> HRESULT {
    if (!endpoint) {
      SetListener(stype, nullptr);
      return S_OK;
    }
    // Only an endpoint served by the registering account is called back.
    plat::com::Caller caller;
    const uid_t owner = plat::com::CurrentCaller(caller) ? caller.uid : geteuid();
    std::shared_ptr<managed::IFSettingsChangeListener> listener;
    HRESULT hr = ConnectSettingsListener(*endpoint, owner, m_sources.listenerTimeoutMs, listener);
    if (FAILED(hr)) return hr;
    SetListener(stype, std::make_shared<RegisteredListener>(std::move(listener)));
    return S_OK;
  });
}

HRESULT FManagedCodeSupport::sendAlert(uint32_t severity, uint32_t id, const SafeArray* args) {
  if (args == nullptr || args->bounds.size() != 1 || !(args->fFeatures & FADF_BSTR)) return E_INVALIDARG;
  // The lower bound is ignored: elements are taken from the start.
  const uint32_t count = args->bounds[0].cElements;
  if (count > kMaxAlertArguments || args->strings.size() < count) return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    std::vector<alerts_detail::Arg> list(count + 1);
    for (uint32_t i = 0; i < count; ++i)
      if (args->strings[i]) list[i] = alerts_detail::MakeArg(*args->strings[i]);
    return report_event_args(severity, static_cast<uint16_t>(id & 0xFFFFu), count, list.data(), count) ? S_OK
                                                                                                       : E_FAIL;
  });
}

HRESULT FManagedCodeSupport::updateTransportStatistics(const tagTRANSPORT_STATISTICS* inbStat,
                                                       const tagTRANSPORT_STATISTICS* outbStat,
                                                       const tagTRANSPORT_STATISTICS* intlStat) {
  if (inbStat == nullptr || outbStat == nullptr || intlStat == nullptr) return E_INVALIDARG;
  if (g_theStatistics != nullptr) g_theStatistics->updateTransportStatistics(inbStat, outbStat, intlStat);
  return S_OK;
}

HRESULT FManagedCodeSupport::getHealthStatus(Bstr* pResult) {
  if (pResult == nullptr) return E_INVALIDARG;
  return NvGuardedCall([&]() -> HRESULT {
    pResult->reset();
    if (m_sources.healthReport) *pResult = m_sources.healthReport();
    return S_OK;
  });
}

velmoran::service::ServedClass ManagedCodeSupportClass(ManagedCodeSources sources) {
  velmoran::service::ServedClass cls;
  cls.clsid = CLSID_FManagedCodeSupport;
  cls.progId = "NVAVMSED.FManagedCodeSupport.1";
  cls.independentProgId = "NVAVMSED.FManagedCodeSupport";
  cls.displayName = "FManagedCodeSupport Class";
  cls.factory = [sources = std::move(sources)](const plat::com::IID& wanted,
                                              std::unique_ptr<plat::com::Stub>& stub) -> HRESULT {
    if (!(wanted == IID_IFManagedCodeSupport)) return E_NOINTERFACE;
    stub = MakeManagedCodeSupportStub(std::make_shared<FManagedCodeSupport>(sources));
    return stub ? S_OK : E_OUTOFMEMORY;
  };
  return cls;
}

}  // namespace velmoran::managed
