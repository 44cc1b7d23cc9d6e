#include "scan-server/statistics/statistics.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/policy_oids.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/timers/clock.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/engines/database_age.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "statistics";
constexpr uint32_t kShortText = 40;


std::string Today() {
  time_t t = static_cast<time_t>(plat::WallSeconds());
  tm local{};
  localtime_r(&t, &local);
  char buf[16];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d", &local);
  return buf;
}

void Line(std::ostream* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(std::ostream* out, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  NVTRACE(kModule, TRACE_INFO, 7, "%s", buf);
  if (out != nullptr) *out << buf;
}

std::string TimeText(int64_t t) {
  time_t v = static_cast<time_t>(t);
  char buf[64];
  if (ctime_r(&v, buf) == nullptr) return "\n";
  return buf;
}

// The table in policy, or a new empty one under that OID when it does not
// exist yet (a first run).
bool FetchTable(FPolicy* policy, const char* oid, FPolicyTable& table) {
  int rc = policy->getPolicy(oid, table);
  if (rc == 0) return true;
  ZbPolicyVar t = nullptr;
  if (ZbpCreatePolicyTable(&t) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read the table of statistics. Error: %d\n", rc);
    return false;
  }
  table.attach(t);
  table.setOID(oid);
  return true;
}

// The first row of the table with the engine's id whose name begins with the
// engine's display name; -1 when there is none.
int32_t EngineRow(FPolicyTable& table, uint32_t rows, int32_t id, const char* displayName) {
  for (uint32_t r = 0; r < rows; ++r) {
    int32_t v = 0;
    if (table.getCellInt(r, 0, &v) != 0 || v != id) continue;
    char name[511];
    if (table.getCellString(r, 1, name, sizeof(name)) == 0) {
      std::string n(Trimmed(name, TrimSet::Ascii, true, false));
      size_t len = std::strlen(displayName);
      if (n.size() >= len && strncasecmp(n.c_str(), displayName, len) == 0) return static_cast<int32_t>(r);
    }
    break;
  }
  return -1;
}

}  // namespace

bool isNewerVersion(const std::string& text, const std::string& other) {
  if (text.empty()) return false;
  return other.empty() || strcasecmp(text.c_str(), other.c_str()) > 0;
}

CStatistics::CStatistics(FPolicy* policy, std::string virstatsLog, std::function<StatisticsSettings()> settings)
    : m_virus(std::move(virstatsLog), policy),
      m_policy(policy),
      m_settings(std::move(settings)),
      m_flusher({.intervalMs = kStatisticsCycleMs,
                 .flush = [this] { handlerCycle(); },
                 .last = [this] { handlerEnd(); },
                 .traceModule = kModule,
                 .traceLevel = 1,
                 .enterTrace = "*** Entering CStatistics::handler ***\n",
                 .leaveTrace = "*** Leaving CStatistics::handler ***\n"}) {
  m_stopEvent = plat::CreateEvent(true, false);
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::CStatistics()\n");
  int32_t lastReset = 0;
  if (m_policy == nullptr || m_policy->getInt(oid::kLastReset, &lastReset, 0) != 0 || lastReset == 0) {
    NVTRACE(kModule, TRACE_WARNING, 1, "LastResetOfStatistics is zero, resetting statistics...\n");
    if (m_policy != nullptr) {
      setLastResetTime(0);
      updateSpamStatsResetTime(0);
    }
  } else {
    int32_t v = 0;
    char text[kShortText];
    if (m_policy->getInt(oid::kScanEvents, &v, 0) == 0)
      m_scanEvents = static_cast<uint32_t>(v);
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "Unable to read number of scan events.\n");
    if (m_policy->getInt(oid::kLastDatabaseUpdate, &v, 0) == 0)
      m_lastDatabaseUpdate = v;
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "Unable to read last database update\n");
    auto readText = [&](const char* oid, std::string& into, const char* failure) {
      if (m_policy->getString(oid, text, sizeof(text), "") == 0)
        into = text;
      else
        NVTRACE(kModule, TRACE_ERROR, 1, "%s", failure);
    };
    readText(oid::kDbUpdateVersion, m_dbUpdateVersion, "Unable to read database update version\n");
    readText(oid::kLastInfectionFound, m_lastInfectionFound, "Unable to read last infection found\n");
    if (m_policy->getInt(oid::kLastTimeInfectionFound, &v, 0) == 0)
      m_lastTimeInfectionFound = v;
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "Unable to read last time infection found\n");
    readText(oid::kSpamDatabaseVersion, m_spamDatabaseVersion, "Unable to read spam database version\n");
    // The spam counters.
    if (m_policy->getInt(oid::kMailsChecked, &v, 0) == 0)
      m_mailsCheckedForSpam = static_cast<uint32_t>(v);
    else
      NVTRACE(kModule, TRACE_ERROR, 1, "Unable to read number of statisticsSpamScannerNumProcessedFiles\n");
    FPolicyTable table;
    int rc = m_policy->getPolicy(oid::kSpamTable, table);
    if (rc != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read the table of statistics. Error: %d\n", rc);
    } else {
      uint32_t rows = 0, cols = 0;
      table.getTableDimensions(&rows, &cols);
      for (uint32_t r = 0; r < rows; ++r) {
        int32_t count = 0, scl = 0;
        if ((rc = table.getCellInt(r, 0, &count)) != 0) {
          NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read statisticsTotalSpamStatisticsNumEmails. Error: %d\n", rc);
          break;
        }
        if ((rc = table.getCellInt(r, 1, &scl)) != 0) {
          NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read statisticsTotalSpamStatisticsSCL. Error: %d\n", rc);
          break;
        }
        m_spamLevels.emplace(static_cast<uint32_t>(scl), static_cast<uint32_t>(count));
      }
    }
  }
  m_changed = true;
}

CStatistics::~CStatistics() {
  stopHandler();
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::~CStatistics()\n");
  if (!m_engines.empty()) NVTRACE(kModule, TRACE_INFO, 1, "%d entries in the table\n", static_cast<int>(m_engines.size()));
  if (m_stopEvent != nullptr) plat::CloseHandle(m_stopEvent);
}

bool CStatistics::createEnginesStatsTable() {
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::createEnginesStatsTable()\n");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  FPolicyTable previous;
  uint32_t rows = 0, cols = 0;
  bool havePrevious = m_policy != nullptr && m_policy->getPolicy(oid::kEnginesStatistics, previous) == 0 &&
                      previous.getTableDimensions(&rows, &cols) == 0 && rows > 0 && cols > 0;
  FPolicyTable settings;
  if (m_policy == nullptr || m_policy->getPolicy(oid::kEnginesTable, settings) != 0)
    // The entries are made all the same: scans count into them.
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read the table of settings\n");
  size_t count = 0;
  const BuiltInEngineRow* engines = BuiltInEngineTable(&count);
  m_engines.clear();
  for (size_t i = 0; i < count; ++i) {
    auto e = std::make_unique<StatisticsEntry>();
    e->id = engines[i].id;
    e->name = engines[i].name;
    int32_t row = havePrevious ? EngineRow(previous, rows, e->id, engines[i].name) : -1;
    if (row >= 0) {
      NVTRACE(kModule, TRACE_INFO, 1, "Reading previous statistics of engine '%s' (id:%ld)\n", engines[i].name,
              static_cast<long>(e->id));
      const uint32_t r = static_cast<uint32_t>(row);
      std::vector<char> buf(4096);
      auto text = [&](uint32_t col, std::string& into, bool emptyOnFailure) {
        if (previous.getCellString(r, col, buf.data(), 4096) == 0)
          into = buf.data();
        else if (emptyOnFailure)
          into.clear();
      };
      auto number = [&](uint32_t col, auto& into) {
        int32_t v = 0;
        if (previous.getCellInt(r, col, &v) == 0) into = static_cast<std::remove_reference_t<decltype(into)>>(v);
      };
      text(2, e->version, false);
      text(5, e->databaseDate, false);
      text(11, e->databaseVersion, false);
      text(4, e->lastUpdate, true);
      text(6, e->lastInfectionName, true);
      number(7, e->lastInfectionTime);
      number(8, e->processedFiles);
      number(9, e->infected);
      number(10, e->disinfected);
    }
    m_engines[e->id] = std::move(e);
  }
  return true;
}

bool CStatistics::runHandler() {
  if (m_flusher.running()) return true;
  plat::ResetEvent(m_stopEvent);
  return m_flusher.start();
}

void CStatistics::stopHandler() {
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::stopHandler()\n");
  if (m_stopEvent != nullptr) plat::SetEvent(m_stopEvent);
  // Waited for, so that its last table write never outlives the object.
  m_flusher.stop();
  m_virus.join();
}

void CStatistics::handlerEnd() {
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    for (auto& [id, e] : m_engines) {
      std::lock_guard<std::mutex> eg(e->lock);
      e->status = kEngineStateFailed;
    }
  }
  updateEnginesStats();
}

void CStatistics::handlerCycle() {
  StatisticsSettings s = m_settings ? m_settings() : StatisticsSettings{};
  m_virus.flush();
  if (plat::WallSeconds() - m_virus.lastTopXUpdate() >= kTopXIntervalSec && m_virus.run(m_stopEvent, s.virStatsPeriod, s.topXItems))
    m_virus.setLastTopXUpdate(plat::WallSeconds());
  if (m_policy == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "*** Updating statistics in the incremental policy ***\n");
  dump(nullptr);
  int rc = m_policy->setInt(oid::kScanEvents, static_cast<int32_t>(m_scanEvents));
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Set statisticsNumScanEvents failed with error: %d\n", rc);
  rc = m_policy->setInt(oid::kLastDatabaseUpdate, static_cast<int32_t>(m_lastDatabaseUpdate));
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Set statisticsLastDatabaseUpdate failed with error: %d\n", rc);
  if (m_changed.load()) writeInfectionValues();
  updateEnginesStats();
  updateSpamStats();
  checkDatabaseAge(false);
}

void CStatistics::checkDatabaseAge(bool force) {
  if (m_policy == nullptr) return;
  StatisticsSettings s = m_settings ? m_settings() : StatisticsSettings{};
  check_db_age_and_alert(force, m_policy->module(), s.notifyWhenDbOlderThan, s.notifyWhenDbOld);
}

void CStatistics::writeInfectionValues() {
  NVTRACE(kModule, TRACE_INFO, 3, "Commiting server statstics into policy\n");
  int rc = m_policy->setString(oid::kLastInfectionFound, m_lastInfectionFound.c_str());
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Set statisticsLastInfectionFound failed with error: %d\n", rc);
  if (m_lastTimeInfectionFound != 0) {
    rc = m_policy->setInt(oid::kLastTimeInfectionFound, static_cast<int32_t>(m_lastTimeInfectionFound));
  } else {
    FPolicyEmptyVar empty;
    empty.setOID(oid::kLastTimeInfectionFound);
    rc = m_policy->setPolicy(empty);
  }
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Set statisticsLastTimeInfectionFound failed with error: %d\n", rc);
}

CStatistics::StatisticsEntry* CStatistics::find(int32_t id) const {
  auto it = m_engines.find(id);
  return it == m_engines.end() ? nullptr : it->second.get();
}

void CStatistics::incrementNumScanEvents() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  ++m_scanEvents;
}

bool CStatistics::incrementEngineProcessedFiles(int32_t id) {
  StatisticsEntry* e = find(id);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> g(e->lock);
  ++e->processedFiles;
  return true;
}

bool CStatistics::setEngineStatus(int32_t id, int32_t status) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  StatisticsEntry* e = find(id);
  if (e == nullptr) return false;
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::setEngineStatus = %d\n", status);
  std::lock_guard<std::mutex> eg(e->lock);
  e->status = status;
  return true;
}

bool CStatistics::setEngineVersion(int32_t id, const std::string& version) {
  if (StatisticsEntry* e = find(id)) {
    std::lock_guard<std::mutex> g(e->lock);
    e->version = version;
  }
  return true;
}

bool CStatistics::setEngineDatabaseDate(int32_t id, uint32_t packed) {
  char text[16];
  std::snprintf(text, sizeof(text), "%4d-%02d-%02d", static_cast<int>(packed >> 16), static_cast<int>((packed >> 8) & 0xFF),
                static_cast<int>(packed & 0xFF));
  text[10] = '\0';
  if (StatisticsEntry* e = find(id)) {
    std::lock_guard<std::mutex> g(e->lock);
    e->databaseDate = text;
  }
  return true;
}

bool CStatistics::setEngineDatabaseVersion(int32_t id, const std::string& version, bool alsoServer) {
  if (StatisticsEntry* e = find(id)) {
    std::lock_guard<std::mutex> g(e->lock);
    e->databaseVersion = version;
  }
  if (alsoServer) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (isNewerVersion(version, m_dbUpdateVersion)) {
      m_dbUpdateVersion = version;
      if (m_policy != nullptr) m_policy->setString(oid::kDbUpdateVersion, version.c_str());
    }
  }
  return true;
}

bool CStatistics::setEngineLastUpdate(int32_t id) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_lastDatabaseUpdate = plat::WallSeconds();
  if (StatisticsEntry* e = find(id)) {
    std::lock_guard<std::mutex> eg(e->lock);
    e->lastUpdate = Today();
  }
  return true;
}

bool CStatistics::updateDbupdateVersion(const std::string& version) {
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::updateDbupdateVersion()\n");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_dbUpdateVersion = version;
  int rc = m_policy != nullptr ? m_policy->setString(oid::kDbUpdateVersion, version.c_str()) : -11;
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Set policy failed with error: %d\n", rc);
    return false;
  }
  return true;
}

bool CStatistics::setSpamDatabaseVersion(const std::string& version) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_spamDatabaseVersion = version;
  NVTRACE(kModule, TRACE_INFO, 1, "Spam scanner database version: %s\n", version.c_str());
  int rc = m_policy != nullptr ? m_policy->setString(oid::kSpamDatabaseVersion, version.c_str()) : -11;
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Set policy failed with error: %d\n", rc);
    return false;
  }
  return true;
}

bool CStatistics::updateLastInfectionStats(int32_t id, const std::string& name, uint32_t result, bool countForTopX) {
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::updateLastInfectionStats()\n");
  const int64_t now = plat::WallSeconds();
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_lastTimeInfectionFound = now;
    m_lastInfectionFound = name;
  }
  if (countForTopX) m_virus.add(name);
  StatisticsEntry* e = find(id);
  if (e == nullptr) return false;
  {
    std::lock_guard<std::mutex> g(e->lock);
    if (result == scip::NVAVS_SRC_INFECTED) {
      NVTRACE(kModule, TRACE_INFO, 3, "Increment INFECTED\n");
      ++e->infected;
    } else if (result == scip::NVAVS_SRC_DISINFECTED) {
      NVTRACE(kModule, TRACE_INFO, 3, "Increment DISINFECTED\n");
      ++e->disinfected;
      ++e->infected;
    }
    e->lastInfectionName = name;
    if (now > 0) e->lastInfectionTime = static_cast<int32_t>(now);
  }
  m_changed = true;
  return true;
}

void CStatistics::countSpamLevel(uint32_t scl) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  ++m_spamLevels[scl];
  ++m_mailsCheckedForSpam;
}

bool CStatistics::updateEnginesStats() {
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::updateEnginesStats()\n");
  if (m_policy == nullptr) return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  FPolicyTable table;
  if (!FetchTable(m_policy, oid::kEnginesStatistics, table)) return false;
  uint32_t rows = 0, cols = 0;
  table.getTableDimensions(&rows, &cols);
  NVTRACE(kModule, TRACE_INFO, 3, "enginesTable has %d rows and %d cols\n", static_cast<int>(rows), static_cast<int>(cols));
  int rc = 0;
  for (uint32_t r = rows; r-- > 0;)
    if ((rc = table.removeRow(r)) != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't remove %d row. Error: %d\n", static_cast<int>(r), rc);
  for (size_t i = 0; i < m_engines.size(); ++i)
    if ((rc = table.insertRow(-1)) != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't insert %d row. Error: %d\n", static_cast<int>(i), rc);
  table.getTableDimensions(&rows, &cols);
  NVTRACE(kModule, TRACE_INFO, 3, "enginesTable now has %d rows and %d cols\n", static_cast<int>(rows), static_cast<int>(cols));
  uint32_t row = 0;
  for (const auto& [id, e] : m_engines) {
    if (row >= rows) break;
    std::lock_guard<std::mutex> eg(e->lock);
    NVTRACE(kModule, TRACE_INFO, 3, "Writing statistics for engine with id=%lu..\n", static_cast<unsigned long>(id));
    if ((rc = table.setCellInt(row, 0, e->id)) != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting policy with error: %d\n", rc);
    auto cell = [&](int r) {
      if (r != 0) NVTRACE(kModule, TRACE_ERROR, 1, "1: Failed setting policy with error: %d\n", r);
    };
    cell(table.setCellString(row, 1, e->name.c_str()));
    cell(table.setCellString(row, 2, e->version.c_str()));
    cell(table.setCellString(row, 4, e->lastUpdate.c_str()));
    cell(table.setCellString(row, 5, e->databaseDate.c_str()));
    cell(table.setCellString(row, 11, e->databaseVersion.c_str()));
    cell(table.setCellInt(row, 3, e->status));
    cell(table.setCellInt(row, 8, static_cast<int32_t>(e->processedFiles)));
    cell(table.setCellString(row, 6, e->lastInfectionName.c_str()));
    cell(table.setCellInt(row, 7, e->lastInfectionTime));
    cell(table.setCellInt(row, 9, static_cast<int32_t>(e->infected)));
    cell(table.setCellInt(row, 10, static_cast<int32_t>(e->disinfected)));
    ++row;
  }
  if ((rc = m_policy->setPolicy(table)) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed writting table with error: %d\n", rc);
    return false;
  }
  return true;
}

void CStatistics::updateSpamStats() {
  if (m_policy == nullptr) return;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CStatistics::updateSpamStats()\n");
  int rc = m_policy->setInt(oid::kMailsChecked, static_cast<int32_t>(m_mailsCheckedForSpam));
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Set statisticsSpamControlNumProcessedFiles failed with error: %d\n", rc);
  FPolicyTable table;
  if (!FetchTable(m_policy, oid::kSpamTable, table)) return;
  uint32_t rows = 0, cols = 0;
  table.getTableDimensions(&rows, &cols);
  NVTRACE(kModule, TRACE_INFO, 3, "spamstats_table has %d rows and %d cols\n", static_cast<int>(rows), static_cast<int>(cols));
  for (uint32_t r = rows; r-- > 0;) table.removeRow(r);
  for (size_t i = 0; i < m_spamLevels.size(); ++i) table.insertRow(-1);
  table.getTableDimensions(&rows, &cols);
  NVTRACE(kModule, TRACE_INFO, 3, "spamstats_table now has %d rows and %d cols\n", static_cast<int>(rows), static_cast<int>(cols));
  uint32_t row = 0;
  for (const auto& [scl, n] : m_spamLevels) {
    if (row >= rows) break;
    if ((rc = table.setCellInt(row, 0, static_cast<int32_t>(n))) != 0 ||
        (rc = table.setCellInt(row, 1, static_cast<int32_t>(scl))) != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting policy with error: %d\n", rc);
      break;
    }
    ++row;
  }
  if ((rc = m_policy->setPolicy(table)) != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Failed writting table with error: %d\n", rc);
}

int CStatistics::resetVariablesToBeReset() {
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::resetVariablesToBeReset()\n");
  if (m_policy == nullptr) return -1;
  char start[kShortText] = {}, ack[kShortText] = {}, extStart[kShortText] = {}, extAck[kShortText] = {};
  m_policy->getString(oid::kResetStart, start, sizeof(start), "0");
  m_policy->getString(oid::kResetAck, ack, sizeof(ack), "");
  m_policy->getString(oid::kResetExtStart, extStart, sizeof(extStart), "0");
  m_policy->getString(oid::kResetExtAck, extAck, sizeof(extAck), "");
  NVTRACE(kModule, TRACE_INFO, 1, "operationsResetStatsStart = %s\n", start);
  NVTRACE(kModule, TRACE_INFO, 1, "operationsResetStatsAck =   %s\n", ack);
  NVTRACE(kModule, TRACE_INFO, 1, "operationsResetStatsExtStart = %s\n", extStart);
  NVTRACE(kModule, TRACE_INFO, 1, "operationsResetStatsExtAck =   %s\n", extAck);
  std::string extAckText = std::atol(extStart) == 0 ? std::string(extStart) : std::string(extAck);
  if (std::atol(start) == 0 && extAckText == extStart) return 0;
  const char* oids[] = {oid::kResetScanEvents, oid::kResetEngines, oid::kResetSpam, oid::kResetVirus};
  int32_t values[4] = {};
  for (int i = 0; i < 4; ++i) {
    int rc = m_policy->getInt(oids[i], &values[i], 0);
    // A request variable that was never written asks for nothing.
    if (rc == ZBP_E_NO_OID || rc == ZBP_E_NO_DATA) values[i] = 0, rc = 0;
    if (rc != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't read %s. Error: %d\n", oids[i], rc);
      return -1;
    }
  }
  NVTRACE(kModule, TRACE_INFO, 1, "reset_scan_events=%u, reset_engines_stats=%u, reset_spam_stats=%u, reset_virstats=%u\n",
          static_cast<unsigned>(values[0]), static_cast<unsigned>(values[1]), static_cast<unsigned>(values[2]),
          static_cast<unsigned>(values[3]));
  std::lock_guard<std::recursive_mutex> g(m_lock);
  int result = 0;
  if (values[0] != 0) {
    m_scanEvents = 0;
    m_lastTimeInfectionFound = 0;
    m_lastInfectionFound.clear();
    result = 1;
  }
  if (values[1] != 0) {
    for (auto& [id, e] : m_engines) {
      if (values[1] != -1 && values[1] != id) continue;
      std::lock_guard<std::mutex> eg(e->lock);
      NVTRACE(kModule, TRACE_INFO, 1, "Reset statistics for: %s\n", e->name.c_str());
      e->lastInfectionName.clear();
      e->lastInfectionTime = 0;
      e->processedFiles = e->infected = e->disinfected = 0;
    }
    result = 1;
  }
  if (values[2] != 0) {
    m_mailsCheckedForSpam = 0;
    m_spamLevels.clear();
    result = 1;
  }
  if (values[3] != 0) result = m_virus.reset() ? 1 : -1;
  if (std::strcmp(start, ack) != 0) {
    int rc = m_policy->setString(oid::kResetAck, start);
    if (rc != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", oid::kResetAck, rc);
      result = -1;
    }
  }
  if (extAckText != extStart) {
    int rc = m_policy->setString(oid::kResetExtAck, extStart);
    if (rc != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", oid::kResetExtAck, rc);
      result = -1;
    }
  }
  m_changed = true;
  if (values[0] != 0 || values[1] != 0) setLastResetTime(0);
  if (values[2] != 0) updateSpamStatsResetTime(0);
  return result;
}

namespace {
bool WriteText(FPolicy* policy, const char* oid, const std::string& text) {
  int rc = policy != nullptr ? policy->setString(oid, text.c_str()) : -11;
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Set policy failed with error: %d\n", rc);
  return rc == 0;
}
bool WriteInt(FPolicy* policy, const char* oid, int64_t value) {
  int rc = policy != nullptr ? policy->setInt(oid, static_cast<int32_t>(value)) : -11;
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", oid, rc);
  return rc == 0;
}
}  // namespace

bool CStatistics::setServerVersion(const std::string& version) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return WriteText(m_policy, oid::kServerVersion, version);
}
bool CStatistics::setSpamScannerVersion(const std::string& version) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return WriteText(m_policy, oid::kSpamScannerVersion, version);
}
bool CStatistics::setSpamScannerStatus(int32_t status) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return WriteInt(m_policy, oid::kSpamScannerStatus, status);
}
void CStatistics::setServerStatus(int32_t status) { WriteInt(m_policy, oid::kServerStatus, status); }
bool CStatistics::setStartTime(int64_t t) {
  return WriteInt(m_policy, oid::kStartTime, t != 0 ? t : plat::WallSeconds());
}
int64_t CStatistics::startTime() const {
  int32_t t = 0;
  if (m_policy == nullptr || m_policy->getInt(oid::kStartTime, &t, 0) != 0) return 0;
  return t;
}
bool CStatistics::setLastResetTime(int64_t t) {
  return WriteInt(m_policy, oid::kLastReset, t != 0 ? t : plat::WallSeconds());
}
bool CStatistics::setSpamDatabaseUpdateTime(int64_t t) {
  return WriteInt(m_policy, oid::kSpamDatabaseUpdateTime, t != 0 ? t : plat::WallSeconds());
}
bool CStatistics::updateSpamStatsResetTime(int64_t t) {
  NVTRACE(kModule, TRACE_INFO, 1, "CStatistics::updateSpamStatsResetTime()\n");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return WriteInt(m_policy, oid::kSpamResetTime, t != 0 ? t : plat::WallSeconds());
}

uint32_t CStatistics::scanEvents() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_scanEvents;
}

bool CStatistics::engine(int32_t id, StatisticsEntry& out) const {
  StatisticsEntry* e = find(id);
  if (e == nullptr) return false;
  std::lock_guard<std::mutex> g(e->lock);
  out.id = e->id;
  out.name = e->name;
  out.version = e->version;
  out.status = e->status;
  out.lastUpdate = e->lastUpdate;
  out.databaseDate = e->databaseDate;
  out.databaseVersion = e->databaseVersion;
  out.lastInfectionTime = e->lastInfectionTime;
  out.lastInfectionName = e->lastInfectionName;
  out.processedFiles = e->processedFiles;
  out.infected = e->infected;
  out.disinfected = e->disinfected;
  return true;
}

void CStatistics::dump(std::ostream* out) const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  Line(out, "Number of Scan Events = %u\n", m_scanEvents);
  Line(out, "Last Infection Found = %s\n", m_lastInfectionFound.c_str());
  Line(out, "Last Database Update = %s", TimeText(m_lastDatabaseUpdate).c_str());
  Line(out, "Last Time Infection Found = %s", TimeText(m_lastTimeInfectionFound).c_str());
  Line(out, "Database Update Version = %s\n", m_dbUpdateVersion.c_str());
  Line(out, "Scan Engine Statisitcs:\n");
  for (const auto& [id, e] : m_engines) {
    std::lock_guard<std::mutex> eg(e->lock);
    Line(out, " Name = %s\n", e->name.c_str());
    Line(out, " Version = %s\n", e->version.c_str());
    Line(out, " Database date = %s\n", e->databaseDate.c_str());
    Line(out, " Database version = %s\n", e->databaseVersion.c_str());
    Line(out, " Last Update = %s\n", e->lastUpdate.c_str());
    Line(out, " Status = %u\n", static_cast<unsigned>(e->status));
    Line(out, " Number of Processed Files = %u\n", e->processedFiles);
  }
  Line(out, "Spam Database Version = %s\n", m_spamDatabaseVersion.c_str());
  Line(out, "Mails Checked for Spam = %u\n", m_mailsCheckedForSpam);
  for (const auto& [scl, n] : m_spamLevels) Line(nullptr, "Number of Mails Found with SCL=%02u: %u\n", scl, n);
}

}  // namespace nvavsd
