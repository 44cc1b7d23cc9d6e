#include "service/common/service_state.h"

#include "service/common/transport_listeners.h"

std::atomic<bool> g_bServiceReady{false};

CStatisticsHooks ProtectionServiceStatisticsHooks() {
  CStatisticsHooks hooks;
  hooks.transportServicePresent = [] { return GetTransportServiceStartType(); };
  hooks.notifyReset = [](uint32_t type, uint32_t mask) { return NotifyStatisticsReset(type, mask); };
  hooks.flushingEnabled = [] { return g_bServiceReady.load(); };
  return hooks;
}
