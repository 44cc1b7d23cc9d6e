#pragma once
// The managed transport agent's settings-change listeners and the probe for
// the Exchange transport service.
//
// The registry maps the object that registered a listener (its owner) to the
// listener and the document selector (stype) given with it. Registering and
// unregistering take the registry lock as writer; a notification pass takes
// it as reader only to copy counted references to the listeners, and calls
// them after releasing it, so a listener that is slow, hung or calls back
// into the registry holds neither the calling thread's peers nor
// registrations. Each call's own time limit is the listener's (a remote
// listener's proxy bounds it); a listener that fails, throws or times out is
// traced and stays registered. Thread-safe.
#include <cstdint>
#include <functional>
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

// Document selector bits of stype: bit 30 the transport settings (wins),
// bit 29 the store settings, otherwise all settings.
constexpr uint32_t kSettingsTypeTransport = 0x40000000u;
constexpr uint32_t kSettingsTypeStore = 0x20000000u;

struct SettingsListenerEntry {
  uint32_t stype = 0;
  std::shared_ptr<IFSettingsChangeListener> listener;
};

// Registers (or with null unregisters) the listener of an object, replacing
// the one it held.
void SetSettingsListener(const void* owner, std::shared_ptr<IFSettingsChangeListener> listener, uint32_t stype = 0);

// Counted references to the registered listeners, in owner order.
std::map<const void*, SettingsListenerEntry> SettingsListenersSnapshot();

// Tells every listener that the settings documents were rebuilt: each gets
// `mask` and the document `documentFor(stype)` picks for it, unless that
// document is empty (not built yet).
void NotifySettingsListeners(uint32_t mask, const std::function<std::string(uint32_t stype)>& documentFor);

// Asks every listener to reset its statistics: true only when at least one
// is registered and every call returned S_OK.
bool NotifyStatisticsReset(uint32_t type, uint32_t mask);

// True when HKLM\SYSTEM\CurrentControlSet\Services\MSExchangeTransport has a
// readable 4-byte Start value: the Exchange transport service is present.
bool GetTransportServiceStartType();
