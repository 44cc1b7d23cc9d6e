#pragma once
// The engine modules in the nvavsd program: the engine layer's settings from
// the server settings, its hooks into the server (stop event, alerts,
// quarantine) and the daemon extensions that load, unload and report them.
#include <functional>
#include <string>

#include "scan-server/engines/engine_settings.h"

namespace nvavsd {

class CSettings;
struct DaemonExtensions;

// Copies the proxy settings into a layer's settings (both the engine layer's
// and the anti-spam engine's name them alike).
template <class Values, class Target>
void CopyProxySettings(const Values& v, Target& t) {
  t.useProxyServer = v.useProxyServer != 0;
  t.proxyServerAddress = v.proxyServerAddress;
  t.proxyServerPort = v.proxyServerPort;
  t.proxyAuthentication = v.proxyAuthentication;
  t.proxyUserName = v.proxyUserName;
  t.proxyUserDomain = v.proxyUserDomain;
  t.proxyUserPassword = v.proxyUserPassword;
}

// The engine layer's view of the server settings.
EngineSettings engine_settings_from(const CSettings& settings);

// Gives the engine layer the current server settings; loaded modules take
// them at once (the no-engines event follows whether any still works).
void update_engine_settings();

// Sets the engine hooks, and the extensions' loadEngines, unloadEngines,
// settingsRead, basicSettingsChanged, workDirectoryChanged, spamProxyChanged
// and configInfo. `quarantine` keeps an object the engines could
// not scan.
void AddEngines(DaemonExtensions& extensions,
                std::function<void(const std::string& objectName, const std::string& reason)> quarantine);

}  // namespace nvavsd
