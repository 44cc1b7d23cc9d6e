#pragma once
// The engine modules as a part of the nvavsd program: the engine layer's
// settings from the server settings (handed on at every settings read and
// policy change), its hooks into the server (stop event, alerts, the
// statistics, the server quarantine for objects the engines could not
// scan), the modules loaded before the listener (a missing Tervel module
// is reported only once a start-up has completed) and unloaded once the
// transaction pool is joined (their scratch folder, held from the load,
// goes with them),
// and what the configuration text reports of them.
#include "scan-server/daemon/server.h"
#include "scan-server/engines/engine_settings.h"

namespace nvavsd {

class CleanersPart;
class StatisticsPart;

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

class EnginesPart : public ServerPart {
 public:
  // Both outlive the part.
  EnginesPart(StatisticsPart& statistics, CleanersPart& quarantine)
      : ServerPart("engine modules"), m_statistics(statistics), m_quarantine(quarantine) {}

  void settingsRead() override;
  bool load() override;
  void unload() override;
  std::vector<velmoran::program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;
  void configInfo(scip::ServerConfigInfo& info) const override;

 private:
  StatisticsPart& m_statistics;
  CleanersPart& m_quarantine;
};

}  // namespace nvavsd
