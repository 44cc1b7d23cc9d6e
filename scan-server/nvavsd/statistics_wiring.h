#pragma once
// The server statistics in the nvavsd program: made with the settings (so
// that engine loading already counts into them), published from the end of
// start-up, stopped (handler joined) at shutdown and freed once the engines
// are unloaded. Adds the daemon extensions for resets, the top-X settings
// and "-t".
#include "scan-server/statistics/statistics.h"

namespace nvavsd {

struct DaemonExtensions;

// The process's statistics (null before the settings were read and after
// the engines were unloaded).
CStatistics* server_statistics();

// Chains the statistics into the extensions; call after AddEngines.
void AddStatistics(DaemonExtensions& extensions);

}  // namespace nvavsd
