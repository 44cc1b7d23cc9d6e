#include "service/common/transport_listeners.h"

#include <vector>

#include "platform/registry/registry.h"

NvReadWriteLock& SettingsListenersLock() {
  static NvReadWriteLock lock;
  return lock;
}

std::map<const void*, std::shared_ptr<IFSettingsChangeListener>>& SettingsListeners() {
  static std::map<const void*, std::shared_ptr<IFSettingsChangeListener>> listeners;
  return listeners;
}

void SetSettingsListener(const void* owner, std::shared_ptr<IFSettingsChangeListener> listener) {
  NvReadWriteLock& lock = SettingsListenersLock();
  lock.AcquireWriter();
  if (listener)
    SettingsListeners()[owner] = std::move(listener);
  else
    SettingsListeners().erase(owner);
  lock.ReleaseWriter();
}

bool NotifyStatisticsReset(uint32_t type, uint32_t mask) {
  NvReadWriteLock& lock = SettingsListenersLock();
  lock.AcquireReader();
  bool result = !SettingsListeners().empty();
  for (const auto& [owner, listener] : SettingsListeners()) {
    if (!listener) continue;
    try {
      if (listener->resetStatistics(type, mask) != S_OK) result = false;
    } catch (...) {
      result = false;
    }
  }
  lock.ReleaseReader();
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
