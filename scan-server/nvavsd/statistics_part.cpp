#include "scan-server/nvavsd/statistics_part.h"

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/daemon/alerts.h"

namespace nvavsd {

namespace {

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

}  // namespace

void StatisticsPart::create() {
  if (m_owner != nullptr || g_thePolicy == nullptr) return;
  std::string log = (plat::RootDir("log") / "virstats.log").string();
  m_owner = std::make_unique<CStatistics>(g_thePolicy, log, &CurrentSettings);
  m_owner->createEnginesStatsTable();
  m_statistics = m_owner.get();
}

bool StatisticsPart::print(std::ostream& out) {
  create();
  CStatistics* s = get();
  if (s == nullptr) return false;
  s->dump(&out);
  return true;
}

void StatisticsPart::countSpamLevel(uint32_t scl) {
  if (CStatistics* s = get()) s->countSpamLevel(scl);
}

void StatisticsPart::settingsRead() { create(); }

bool StatisticsPart::start() {
  if (CStatistics* s = get()) {
    s->setServerVersion(server_file_version());
    s->setStartTime(0);
    s->setServerStatus(2);
    s->runHandler();
  }
  return true;
}

void StatisticsPart::stop() {
  if (CStatistics* s = get()) {
    s->setServerStatus(1);
    s->stopHandler();
  }
}

void StatisticsPart::unload() {
  // The engines no longer report: the statistics can go.
  m_statistics = nullptr;
  m_owner.reset();
}

std::vector<velmoran::program::PolicyOid> StatisticsPart::policyOids() const {
  return velmoran::program::DeclaredOids(kServerPolicyTable, kVirusStatisticsChanged | kStatisticsResetAsked);
}

void StatisticsPart::policyChanged(const std::vector<std::string>& oids) {
  const uint32_t changes = ServerChangesOf(oids);
  CStatistics* s = get();
  if ((changes & kVirusStatisticsChanged) && s != nullptr) s->virusStatistics().setLastTopXUpdate(0);
  if (changes & kStatisticsResetAsked) {
    const int r = s != nullptr ? s->resetVariablesToBeReset() : 0;
    if (r == 1)
      noqueue::report_event(alerts::kStatisticsReset);
    else if (r == -1)
      noqueue::report_event(alerts::kStatisticsResetFailed);
    else
      NVTRACE("msgpump", TRACE_INFO, 1, "There was nothing to be reset\n");  // as the pump traced it
  }
}

}  // namespace nvavsd
