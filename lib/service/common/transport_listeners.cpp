#include "lib/service/common/transport_listeners.h"

#include <exception>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kTransportListenersModule = "";

NvReadWriteLock& SettingsListenersLock() {
  static NvReadWriteLock lock;
  return lock;
}

std::map<const void*, SettingsListenerEntry>& SettingsListeners() {
  static std::map<const void*, SettingsListenerEntry> listeners;
  return listeners;
}

// Runs one listener call; a throw counts as a failure. Failures are traced.
template <class F>
HRESULT CallListener(const char* what, F&& call) {
  HRESULT hr = E_FAIL;
  try {
    hr = call();
  } catch (const std::exception& e) {
    NVTRACE(kTransportListenersModule, TRACE_ERROR, 1, "%s: listener threw: %s\n", what, e.what());
    return E_FAIL;
  } catch (...) {
    NVTRACE(kTransportListenersModule, TRACE_ERROR, 1, "%s: listener threw\n", what);
    return E_FAIL;
  }
  if (FAILED(hr))
    NVTRACE(kTransportListenersModule, TRACE_ERROR, 1, "%s: listener failed: 0x%08X\n", what,
            static_cast<unsigned>(hr));
  return hr;
}

}  // namespace

void SetSettingsListener(const void* owner, std::shared_ptr<IFSettingsChangeListener> listener, uint32_t stype) {
  std::shared_ptr<IFSettingsChangeListener> replaced;  // released outside the lock
  NvReadWriteLock& lock = SettingsListenersLock();
  lock.AcquireWriter();
  auto& listeners = SettingsListeners();
  auto it = listeners.find(owner);
  if (it != listeners.end()) {
    replaced = std::move(it->second.listener);
    if (!listener) listeners.erase(it);
  }
  if (listener) listeners[owner] = SettingsListenerEntry{stype, std::move(listener)};
  lock.ReleaseWriter();
}

std::map<const void*, SettingsListenerEntry> SettingsListenersSnapshot() {
  NvReadWriteLock& lock = SettingsListenersLock();
  lock.AcquireReader();
  std::map<const void*, SettingsListenerEntry> copy = SettingsListeners();
  lock.ReleaseReader();
  return copy;
}

void NotifySettingsListeners(uint32_t mask, const std::function<std::string(uint32_t stype)>& documentFor) {
  for (const auto& item : SettingsListenersSnapshot()) {
    const SettingsListenerEntry& entry = item.second;
    if (!entry.listener) continue;
    std::string document = documentFor ? documentFor(entry.stype) : std::string();
    if (document.empty()) continue;
    CallListener("NotifySettingsListeners", [&] { return entry.listener->settingsChanged(mask, document); });
  }
}

bool NotifyStatisticsReset(uint32_t type, uint32_t mask) {
  const auto listeners = SettingsListenersSnapshot();
  bool result = !listeners.empty();
  for (const auto& item : listeners) {
    const SettingsListenerEntry& entry = item.second;
    if (!entry.listener) continue;
    if (CallListener("NotifyStatisticsReset", [&] { return entry.listener->resetStatistics(type, mask); }) != S_OK)
      result = false;
  }
  return result;
}

bool GetTransportServiceStartType() {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\MSExchangeTransport",
                           key) != ERROR_SUCCESS)
    return false;
  std::vector<uint8_t> data;
  return key.QueryValue("Start", nullptr, &data) == ERROR_SUCCESS && data.size() <= 4;
}
