#pragma once
// The anti-spam classification as a part of the nvavsd program: its settings
// from the server settings (handed on at every settings read), CtEngine
// loaded before the engine modules and unloaded once the transaction pool is
// joined, its policy changes (a connection change reloads the engine once,
// trusted networks and the SCL table are rebuilt in place), the spam-level
// counter of the statistics, the "--csdk-authenticate" test, and " vod" on
// the configuration text's Support line while the SDK is loaded.
#include "scan-server/antispam/ctengine_settings.h"
#include "scan-server/daemon/server.h"

namespace nvavsd {

class StatisticsPart;

CtEngineSettings ctengine_settings_from(const CSettings& settings);

class AntiSpamPart : public ServerPart {
 public:
  // `statistics` outlives the part.
  explicit AntiSpamPart(StatisticsPart& statistics) : ServerPart("anti-spam engine"), m_statistics(statistics) {}

  // The anti-spam service test: 0 when it passed.
  int authenticate();

  void settingsRead() override;
  bool load() override;
  void unload() override;
  std::vector<velmoran::program::PolicyOid> policyOids() const override;
  void policyChanged(const std::vector<std::string>& oids) override;
  void configInfo(scip::ServerConfigInfo& info) const override;

 private:
  StatisticsPart& m_statistics;
};

}  // namespace nvavsd
