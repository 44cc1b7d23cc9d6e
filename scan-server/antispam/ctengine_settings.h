#pragma once
// What the anti-spam classification reads of the server settings, and the
// hooks through which it reaches the server. The daemon fills the settings
// (a copy is kept under a lock; every read returns a copy); their defaults are
// defined here once and the server settings fall back to them (the proxy
// group's are the shared proxy settings' own).
#include <cstdint>
#include <string>

#include "foundation/settings/proxy_settings.h"
#include "scan-server/scan/scan_options.h"

namespace nvavsd {

// Defaults of the classification settings.
constexpr uint32_t kDefaultCSDKUseEngine = 1;
constexpr const char* kDefaultCSDKServerAddress = "resolver%d.quillet.example";
constexpr uint32_t kDefaultCSDKServerPort = 80;
constexpr const char* kDefaultCSDKUri = "/SpamResolverNG/SpamResolverNG.dll?DoNewRequest";
constexpr uint32_t kDefaultCSDKCacheSize = 10000;  // both caches
constexpr const char* kDefaultCSDKSpamClassMapping = "2,4,8";
constexpr uint32_t kDefaultCSDKActionOnFailure = 2;  // 2: heuristics take over
constexpr uint32_t kDefaultCSDKActionOnMediumVirusThreat = 0;
constexpr uint32_t kDefaultCSDKSpamDetection = 1;

struct CtEngineSettings {
  uint32_t useEngine = kDefaultCSDKUseEngine;  // 1: the engine is used
  uint32_t spamDetection = kDefaultCSDKSpamDetection;
  std::string serverAddress = kDefaultCSDKServerAddress;
  uint32_t serverPort = kDefaultCSDKServerPort;
  std::string uri = kDefaultCSDKUri;
  uint32_t vodCacheSize = kDefaultCSDKCacheSize;
  uint32_t classCacheSize = kDefaultCSDKCacheSize;
  std::string cacheDirectory;  // the working directory when empty
  std::string workingDirectory;
  std::string additionalParams;
  uint32_t actionOnFailure = kDefaultCSDKActionOnFailure;
  uint32_t actionOnMediumVirusThreat = kDefaultCSDKActionOnMediumVirusThreat;
  std::string spamClassMapping = kDefaultCSDKSpamClassMapping;
  std::string trustedNetworks;
  int32_t maxNestedArchiveLevels = ScanOptionSettings{}.maxNestedArchiveLevels;
  bool useProxyServer = false;
  std::string proxyServerAddress;
  uint32_t proxyServerPort = velmoran::settings::kDefaultProxyServerPort;
  std::string proxyAuthentication = velmoran::settings::kDefaultProxyAuthentication;
  std::string proxyUserName;
  std::string proxyUserDomain;
  std::string proxyUserPassword;  // plain text; never traced
};

void SetCtEngineSettings(const CtEngineSettings& settings);
CtEngineSettings GetCtEngineSettings();

}  // namespace nvavsd
