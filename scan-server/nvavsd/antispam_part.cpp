#include "scan-server/nvavsd/antispam_part.h"

#include "foundation/trace/trace.h"
#include "scan-server/antispam/ctengine.h"
#include "scan-server/antispam/spam_step.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/nvavsd/engines_part.h"
#include "scan-server/nvavsd/statistics_part.h"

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

int AntiSpamPart::authenticate() { return ctengine_authenticate(); }

// Every settings read hands the values on; what a running engine does about
// a change is decided in policyChanged, once per change.
void AntiSpamPart::settingsRead() { TakeSettings(); }

bool AntiSpamPart::load() {
  // Each written spam level counts in the server statistics.
  SetSpamLevelCounter(&m_statistics);
  // Its library is loaded before the first client can ask for a
  // classification; the server runs on without it.
  if (ctengine_init() != 0) NVTRACE("nvavsd", TRACE_ERROR, 1, "Couldn't init CtEngine.\n");
  return true;
}

void AntiSpamPart::unload() { ctengine_term(); }

std::vector<velmoran::program::PolicyOid> AntiSpamPart::policyOids() const {
  return velmoran::program::DeclaredOids(kServerPolicyTable,
                                         kAntispamChanged | kTrustedNetworksChanged | kSpamMappingChanged);
}

void AntiSpamPart::policyChanged(const std::vector<std::string>& oids) {
  const uint32_t changes = ServerChangesOf(oids);
  if (changes & (kAntispamChanged | kTrustedNetworksChanged | kSpamMappingChanged)) TakeSettings();
  if (changes & kAntispamChanged) ctengine_signal_reload();
  if (changes & kTrustedNetworksChanged) ctengine_update_trusted_networks();
  if (changes & kSpamMappingChanged) ctengine_update_spam_mapping_table();
}

void AntiSpamPart::configInfo(scip::ServerConfigInfo& info) const {
  if (ctengine_is_loaded()) info.vod = info.spamCheck = true;
}

}  // namespace nvavsd
