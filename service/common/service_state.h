#pragma once
// Process-wide state of the protection service that its foundation parts
// consult.
#include <atomic>

#include "foundation/statistics/statistics.h"

// Set once the service has come up (the control thread registered the store
// scanner, or could not be started); the statistics handler flushes only
// while it is set. False at start-up.
extern std::atomic<bool> g_bServiceReady;

// The statistics hooks of the protection service: the transport service
// probe, the reset call to the managed transport agent's listeners, and
// g_bServiceReady as the flushing switch.
CStatisticsHooks ProtectionServiceStatisticsHooks();
