#include "scan-server/nvavsd/updates_part.h"

#include <string>
#include <vector>

#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/net/client_handler.h"
#include "scan-server/nvavsd/statistics_part.h"

namespace nvavsd {

namespace {

// The database set version into the statistics (nothing without one).
void PublishSetVersion(StatisticsPart& statistics, const std::string& version) {
  CStatistics* s = statistics.get();
  if (s != nullptr && !version.empty()) s->updateDbupdateVersion(version);
}

}  // namespace

NVMASTATUS DatabaseUpdatesPart::request(HNVMAMSG msg, bool validate) {
  DatabaseUpdates* u = m_updates.load();
  return u != nullptr ? u->queue(msg, validate) : kStatusNotReady;
}

uint32_t DatabaseUpdatesPart::registerAll() {
  DatabaseUpdates* u = m_updates.load();
  return u != nullptr ? u->registerAll() : 0;
}

bool DatabaseUpdatesPart::start() {
  UpdateHooks hooks;
  hooks.module = g_hModule;
  hooks.engines = [] {
    std::vector<FScanModule*> out;
    for (auto& m : g_theScanners.modules()) out.push_back(m.get());
    return out;
  };
  hooks.spamScanner = [] { return TheSpamScanner(); };
  hooks.notifyClients = [] {
    if (g_theNetServer != nullptr) g_theNetServer->notifyContextChange();
  };
  hooks.databaseDated = [&statistics = m_statistics](int32_t engineId, uint32_t packedDate) {
    if (CStatistics* s = statistics.get()) s->setEngineDatabaseDate(engineId, packedDate);
  };
  hooks.engineUpdated = [&statistics = m_statistics](FScanModule& m) {
    if (CStatistics* s = statistics.get()) {
      s->setEngineLastUpdate(m.engineId());
      s->updateEnginesStats();
    }
  };
  hooks.spamUpdated = [&statistics = m_statistics] {
    if (CStatistics* s = statistics.get()) {
      s->setSpamDatabaseUpdateTime(0);
      s->updateEnginesStats();
    }
  };
  hooks.antivirusSetUpdated = [&statistics = m_statistics](const std::string& setVersion) {
    PublishSetVersion(statistics, setVersion);
    if (CStatistics* s = statistics.get()) s->checkDatabaseAge(true);
  };
  // The version of the set the engines loaded, from the start.
  PublishSetVersion(m_statistics, DatabaseSetVersion(hooks.engines()));
  m_owner = std::make_unique<DatabaseUpdates>(std::move(hooks));
  m_updates = m_owner.get();
  m_owner->start();
  set_dbu_handler(this);
  return true;
}

void DatabaseUpdatesPart::stop() {
  set_dbu_handler(nullptr);
  // The pump may be inside request(): the object stays until the unload.
  if (DatabaseUpdates* u = m_updates.load()) u->stop();
}

void DatabaseUpdatesPart::unload() {
  // The job thread is joined: nothing uses the modules through it.
  m_updates = nullptr;
  m_owner.reset();
}

}  // namespace nvavsd
