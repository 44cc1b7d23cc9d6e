#pragma once
// The anti-spam classification in the nvavsd program: its settings from the
// server settings (handed on at every settings read), CtEngine started with
// the engine modules and stopped before the pool is joined, the policy-change
// hooks (a connection change reloads the engine once, trusted networks and
// the SCL table are rebuilt in place), the spam-level counter of the
// statistics, the "--csdk-authenticate" test, and " vod" on the configuration
// text's Support line while the SDK is loaded. Added after AddEngines and
// AddStatistics: it keeps and chains the hooks already set.
#include "scan-server/antispam/ctengine_settings.h"

namespace nvavsd {

class CSettings;
struct DaemonExtensions;

CtEngineSettings ctengine_settings_from(const CSettings& settings);
void AddAntiSpam(DaemonExtensions& extensions);

}  // namespace nvavsd
