#pragma once
// The managed transport agent's settings-change listeners and the probe for
// the Exchange transport service.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "foundation/sync/sync.h"
#include "platform/types.h"

// Implemented by the managed transport agent.
class IFSettingsChangeListener {
 public:
  virtual ~IFSettingsChangeListener() = default;
  virtual HRESULT settingsChanged(uint32_t mask, const std::string& settings) = 0;
  virtual HRESULT resetStatistics(uint32_t type, uint32_t mask) = 0;
};

// The registered listeners, keyed by the object that registered each, and
// the lock over them (writers register, notification passes read).
NvReadWriteLock& SettingsListenersLock();
std::map<const void*, std::shared_ptr<IFSettingsChangeListener>>& SettingsListeners();

// Registers (or with null unregisters) the listener of an object.
void SetSettingsListener(const void* owner, std::shared_ptr<IFSettingsChangeListener> listener);

// Asks every listener to reset its statistics: true only when at least one
// is registered and every call returned S_OK.
bool NotifyStatisticsReset(uint32_t type, uint32_t mask);

// True when HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeTransport has a
// readable 4-byte Start value: the Exchange transport service is present.
bool GetTransportServiceStartType();
