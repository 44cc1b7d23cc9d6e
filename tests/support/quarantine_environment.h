#pragma once
// What the quarantine manager's tests share: a machine root with a
// quarantine directory and a log directory, the settings pointing at them,
// statistics, an action log, the process events, and a fresh quarantine
// database on one back end whose parameters are in the registry. Tests make
// the objects themselves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "quarantine-manager/store/quarantine_store.h"
#include "tests/support/quarantine_database.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::test {

using namespace vlt;

namespace fs = std::filesystem;
using plat::sqldb::Backend;
using plat::sqldb::Value;

// Today's prefix of sub-directory names.
inline std::string Today() { return DayPrefix(LocalCalendar(plat::WallNow())); }

class ManagerEnvironment {
 public:
  // Sets everything up on `backend`; the reason when it cannot run here
  // (GTEST_SKIP with it), or an error text in `error`.
  std::string Start(Backend backend, std::string& error, const std::string& quarantineFolder = "quarantine") {
    plat::reg::ResetForTests();
    const std::string unavailable = TestDatabase::Unavailable(backend);
    if (!unavailable.empty()) return unavailable;
    m_database = std::make_unique<TestDatabase>(backend, m_root.path());
    if (!m_database->ok()) {
      error = m_database->error();
      return std::string();
    }
    if (!WriteQuarantineDatabaseParameters(*m_database, m_root.path())) error = "parameters";
    m_sql = m_database->Connect();
    plat::sqldb::Result r;
    if (!m_sql || !m_sql->Execute(MessagesTableStatement(), {}, r, 30000) ||
        !m_sql->Execute(kCommitTokenIndexStatement, {}, r, 30000))
      error = "table";
    if (!CreateProcessEvents()) error = "events";
    m_quarantine = m_root / quarantineFolder;
    m_log = m_root / "log";
    m_work = m_root / "work";
    for (const fs::path& p : {m_quarantine, m_log, m_work}) fs::create_directories(p);
    m_values.m_quarantineDir = m_quarantine.string();
    m_values.m_quarantineLogDirectory = m_log.string();
    m_values.m_quarantineSubdirFilesMaximumNumber = 1000;
    m_values.m_quarantineSizeThreshold = 200;
    m_values.m_quarantinedItemsThreshold = 100000;
    m_values.m_notifyWhenQuarantineThresholdIsReached = 3;
    m_values.m_numRotatedQuarantineLogs = 8;
    m_values.m_quarantinelogRotateInterval = kDefaultLogRotateInterval;
    Apply();
    g_settings = &m_settings;
    g_statistics = &m_statistics;
    m_logger = std::make_unique<CLogger>();
    m_logger->RotateLogFiles();
    g_logger = m_logger.get();
    return std::string();
  }

  ~ManagerEnvironment() {
    g_logger = nullptr;
    m_logger.reset();
    g_statistics = nullptr;
    g_settings = nullptr;
    PoolRegistry::DestroyAll();
    CloseProcessEvents();
    SetCurrentQuarantineSubDirectory("");
    plat::reg::ResetForTests();
  }

  void Apply() { vlt::test::SetValues(m_settings, m_values); }

  // A statement on the test's own connection.
  plat::sqldb::Result Sql(const std::string& sql, const std::vector<Value>& params = {}) {
    plat::sqldb::Result r;
    EXPECT_TRUE(m_sql->Execute(sql, params, r, 30000))
        << sql << ": " << (m_sql->Errors().empty() ? "" : m_sql->Errors()[0].description);
    return r;
  }
  int64_t Count(const std::string& where = "1=1") {
    auto r = Sql("SELECT count(*) FROM Messages WHERE " + where);
    return r.rows.empty() ? -1 : r.rows[0][0].AsInt();
  }

  // A work file of a client.
  std::string Work(const std::string& name, const std::string& content) {
    const fs::path p = m_work / name;
    WriteFileBytes(p, content);
    return p.string();
  }

  // Every file of the action log, oldest first: the rotation timer may
  // start a new file between two lines of one test.
  std::string ActionLog() {
    std::map<LogFileName, fs::path> files;
    for (const auto& e : fs::directory_iterator(m_log)) {
      LogFileName name;
      if (ParseLogFileName(e.path().filename().string(), name)) files.emplace(name, e.path());
    }
    std::string all;
    for (const auto& [name, path] : files) all += ReadFileBytes(path.string());
    return all;
  }

  TempRoot m_root;
  std::unique_ptr<TestDatabase> m_database;
  std::unique_ptr<plat::sqldb::Connection> m_sql;
  fs::path m_quarantine, m_log, m_work;
  vlt::CSettings m_settings{nullptr};
  CSettingsValues m_values;
  CStatistics m_statistics{nullptr};
  std::unique_ptr<CLogger> m_logger;
};

// A test with the environment started on a back end (skipped, with the
// reason, where that back end cannot run).
class EnvironmentTest : public ::testing::Test {
 protected:
  void StartOn(Backend backend, const std::string& quarantineFolder = "quarantine") {
    std::string error;
    const std::string skip = m_env.Start(backend, error, quarantineFolder);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
  }
  ManagerEnvironment m_env;
};

// The same on each back end in turn.
class BackendTest : public EnvironmentTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { StartOn(GetParam()); }
};

}  // namespace velmoran::test
