#pragma once
// CStatistics: the scan server's counters and state texts, published as
// policy variables (lib/scan/protocol/policy_oids.h) by a handler thread
// every 15 s, and the statistics reset requests the console writes
// (Start/Ack, ExtStart/ExtAck and the four "reset what" integers). Holds the
// virus statistics (top-X list).
//
// Engines statistics table oid::kEnginesStatistics, one row per built-in
// engine in id order: 0 id, 1 name, 2 version, 3 status (1 not working,
// 2 disabled, 3 working), 4 last update "%Y-%m-%d", 5 database date,
// 6 last infection name, 7 last infection time, 8 processed files,
// 9 infected, 10 disinfected, 11 database version.
// Spam table oid::kSpamTable: 0 mails, 1 SCL, ascending SCL.
//
// The handler is the program kit's periodic flusher: handlerCycle as it
// starts and every 15 s; when it stops, every engine is marked not working
// (status 1) and the engines table written a last time. Its stop event asks
// the top-X worker to quit.
//
// Lock order: the statistics lock (re-entrant), then one entry's lock. The
// entry map is filled by createEnginesStatsTable before any scan or the
// handler runs, and lookups take no lock. stopHandler waits for the handler
// (and its top-X worker) before the object may go.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "foundation/program/periodic_flusher.h"
#include "platform/kobj/kobj.h"
#include "scan-server/statistics/virus_statistics.h"

namespace nvavsd {

class FPolicy;

constexpr uint32_t kStatisticsCycleMs = 15000;
constexpr int64_t kTopXIntervalSec = 300;

struct StatisticsSettings {
  uint32_t virStatsPeriod = 0;  // s
  uint32_t topXItems = 0;
  uint32_t notifyWhenDbOlderThan = 0;  // days
  uint32_t notifyWhenDbOld = 0;        // alert severity, 0 none
};

class CStatistics {
 public:
  struct StatisticsEntry {
    mutable std::mutex lock;
    int32_t id = 0;
    std::string name, version;
    int32_t status = 1;
    std::string lastUpdate, databaseDate, databaseVersion;
    int32_t lastInfectionTime = 0;
    std::string lastInfectionName;
    uint32_t processedFiles = 0, infected = 0, disinfected = 0;
  };

  // `virstatsLog`: the virus statistics' log file. `settings` gives the
  // current top-X period and size and the database-age limits.
  CStatistics(FPolicy* policy, std::string virstatsLog, std::function<StatisticsSettings()> settings = {});
  ~CStatistics();
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;

  bool createEnginesStatsTable();
  bool runHandler();
  void stopHandler();
  // One pass of the handler (its thread calls it every cycle).
  void handlerCycle();

  void incrementNumScanEvents();
  bool incrementEngineProcessedFiles(int32_t id);
  bool setEngineStatus(int32_t id, int32_t status);
  bool setEngineVersion(int32_t id, const std::string& version);
  bool setEngineDatabaseDate(int32_t id, uint32_t packedDate);
  bool setEngineDatabaseVersion(int32_t id, const std::string& version, bool alsoServer);
  bool setEngineLastUpdate(int32_t id);
  bool updateDbupdateVersion(const std::string& version);
  bool setSpamDatabaseVersion(const std::string& version);
  bool updateLastInfectionStats(int32_t id, const std::string& name, uint32_t result, bool countForTopX);
  void countSpamLevel(uint32_t scl);
  bool updateEnginesStats();
  // Checks the age of the databases in the published engines table (alert
  // 340): at most once an hour, unless `force`.
  void checkDatabaseAge(bool force);
  void updateSpamStats();
  // 1 something was reset, 0 nothing was asked, -1 failure.
  int resetVariablesToBeReset();

  bool setServerVersion(const std::string& version);
  bool setSpamScannerVersion(const std::string& version);
  bool setSpamScannerStatus(int32_t status);
  void setServerStatus(int32_t status);
  bool setStartTime(int64_t t);
  // The start time published by the last start-up that completed (this
  // run's once started); 0 when no start-up ever completed.
  int64_t startTime() const;
  bool setLastResetTime(int64_t t);
  bool setSpamDatabaseUpdateTime(int64_t t);
  bool updateSpamStatsResetTime(int64_t t);

  void dump(std::ostream* out) const;

  CVirusStatistics& virusStatistics() { return m_virus; }
  uint32_t scanEvents() const;
  // A copy of one engine's fields (false without an entry).
  bool engine(int32_t id, StatisticsEntry& out) const;

 private:
  // The handler's last step: every engine not working, the table written.
  void handlerEnd();
  StatisticsEntry* find(int32_t id) const;
  void writeInfectionValues();

  std::map<int32_t, std::unique_ptr<StatisticsEntry>> m_engines;
  uint32_t m_scanEvents = 0;
  std::string m_lastInfectionFound;
  int64_t m_lastDatabaseUpdate = 0;
  int64_t m_lastTimeInfectionFound = 0;
  std::string m_dbUpdateVersion;
  std::string m_spamDatabaseVersion;
  uint32_t m_mailsCheckedForSpam = 0;
  std::map<uint32_t, uint32_t> m_spamLevels;
  CVirusStatistics m_virus;
  FPolicy* m_policy;
  std::function<StatisticsSettings()> m_settings;
  mutable std::recursive_mutex m_lock;
  HANDLE m_stopEvent = nullptr;  // the top-X worker's stop request
  std::atomic<bool> m_changed{true};
  velmoran::program::PeriodicFlusher m_flusher;
};

// true when `text` is not empty and `other` is empty or `text` compares
// greater than it regardless of case.
bool isNewerVersion(const std::string& text, const std::string& other);

}  // namespace nvavsd
