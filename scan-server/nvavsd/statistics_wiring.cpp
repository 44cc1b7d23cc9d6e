#include "scan-server/nvavsd/statistics_wiring.h"

#include <atomic>
#include <memory>

#include "platform/paths.h"
#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"

namespace nvavsd {

namespace {

std::unique_ptr<CStatistics> g_owner;
std::atomic<CStatistics*> g_statistics{nullptr};

StatisticsSettings CurrentSettings() {
  StatisticsSettings s;
  if (CSettings* settings = g_theSettings) {
    s.virStatsPeriod = settings->getVirStatsPeriod();
    s.topXItems = settings->getTopXItems();
    s.notifyWhenDbOlderThan = settings->getNotifyWhenDbOlderThan();
    s.notifyWhenDbOld = settings->getNotifyWhenDbOld();
  }
  return s;
}

void Create() {
  if (g_owner != nullptr || g_thePolicy == nullptr) return;
  std::string log = (plat::RootDir("log") / "virstats.log").string();
  g_owner = std::make_unique<CStatistics>(g_thePolicy, log, &CurrentSettings);
  g_owner->createEnginesStatsTable();
  g_statistics = g_owner.get();
}

}  // namespace

CStatistics* server_statistics() { return g_statistics.load(); }

void AddStatistics(DaemonExtensions& ext) {
  ext.settingsRead = [read = ext.settingsRead] {
    Create();
    if (read) read();
  };
  ext.startServices = [start = ext.startServices] {
    if (CStatistics* s = server_statistics()) {
      s->setServerVersion(server_file_version());
      s->setStartTime(0);
      s->setServerStatus(2);
      s->runHandler();
    }
    if (start) start();
  };
  ext.stopServices = [stop = ext.stopServices] {
    if (stop) stop();
    if (CStatistics* s = server_statistics()) {
      s->setServerStatus(1);
      s->stopHandler();
    }
  };
  ext.unloadEngines = [unload = ext.unloadEngines] {
    if (unload) unload();
    // The engines no longer report: the statistics can go.
    g_statistics = nullptr;
    g_owner.reset();
  };
  ext.resetStatistics = [] {
    CStatistics* s = server_statistics();
    return s != nullptr ? s->resetVariablesToBeReset() : 0;
  };
  ext.virusStatisticsSettingsChanged = [] {
    if (CStatistics* s = server_statistics()) s->virusStatistics().setLastTopXUpdate(0);
  };
  ext.printStatistics = [](FPolicy&, std::ostream& out) {
    Create();
    CStatistics* s = server_statistics();
    if (s == nullptr) return false;
    s->dump(&out);
    return true;
  };
}

}  // namespace nvavsd
