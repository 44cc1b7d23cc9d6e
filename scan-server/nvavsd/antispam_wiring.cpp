#include "scan-server/nvavsd/antispam_wiring.h"

#include "foundation/trace/trace.h"
#include "scan-server/antispam/ctengine.h"
#include "scan-server/antispam/spam_step.h"
#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/nvavsd/engine_wiring.h"
#include "scan-server/nvavsd/statistics_wiring.h"

namespace nvavsd {

CtEngineSettings ctengine_settings_from(const CSettings& settings) {
  const SettingsValues v = settings.snapshot();
  CtEngineSettings c;
  c.useEngine = v.csdkUseEngine;
  c.spamDetection = v.csdkSpamDetection;
  c.serverAddress = v.csdkServerAddress;
  c.serverPort = v.csdkServerPort;
  c.uri = v.csdkUri;
  c.vodCacheSize = v.csdkVodCacheSize;
  c.classCacheSize = v.csdkClassCacheSize;
  c.cacheDirectory = v.csdkCacheDirectory;
  c.workingDirectory = v.workingDirectory;
  c.additionalParams = v.csdkAdditionalParams;
  c.actionOnFailure = v.csdkActionOnFailure;
  c.actionOnMediumVirusThreat = v.csdkActionOnMediumVirusThreat;
  c.spamClassMapping = v.csdkSpamClassMapping;
  c.trustedNetworks = v.trustedNetworks;
  c.maxNestedArchiveLevels = v.maxNestedArchiveLevels;
  CopyProxySettings(v, c);
  return c;
}

namespace {

// CtEngine's copy of its settings, taken from the settings store.
void TakeSettings() {
  if (g_theSettings) SetCtEngineSettings(ctengine_settings_from(*g_theSettings));
}

}  // namespace

void AddAntiSpam(DaemonExtensions& extensions) {
  // Every settings read hands the values on; what a running engine does about
  // a change is decided by the policy-change hooks below, once per change.
  auto settingsRead = extensions.settingsRead;
  extensions.settingsRead = [settingsRead] {
    if (settingsRead) settingsRead();
    TakeSettings();
  };
  extensions.antispamSettingsChanged = [] {
    TakeSettings();
    ctengine_signal_reload();
  };
  extensions.trustedNetworksChanged = [] {
    TakeSettings();
    ctengine_update_trusted_networks();
  };
  extensions.spamMappingChanged = [] {
    TakeSettings();
    ctengine_update_spam_mapping_table();
  };
  // Each written spam level counts in the server statistics.
  SetSpamLevelCounter([](uint32_t scl) {
    if (CStatistics* s = server_statistics()) s->countSpamLevel(scl);
  });
  // Started with the engines, before the listener: its library is loaded
  // before the first client can ask for a classification.
  auto load = extensions.loadEngines;
  extensions.loadEngines = [load] {
    const int rc = load ? load() : 0;
    if (rc == 0 && ctengine_init() != 0) NVTRACE("nvavsd", TRACE_ERROR, 1, "Couldn't init CtEngine.\n");
    return rc;
  };
  auto stop = extensions.stopServices;
  extensions.stopServices = [stop] {
    ctengine_term();
    if (stop) stop();
  };
  auto configInfo = extensions.configInfo;
  extensions.configInfo = [configInfo](scip::ServerConfigInfo& info) {
    if (configInfo) configInfo(info);
    if (ctengine_is_loaded()) info.vod = info.spamCheck = true;
  };
  extensions.csdkAuthenticate = &ctengine_authenticate;
}

}  // namespace nvavsd
