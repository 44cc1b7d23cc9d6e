// Connection pools: lending and sharing, reopening after errors, registering
// again, the probing thread on a test clock, the command time-out setting,
// and 16 threads over 5 connections on both back ends with a PostgreSQL
// session ended by the server mid-run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/db/db_query.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_database.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace vlt {
namespace {

using plat::sqldb::Backend;
using plat::sqldb::Value;
using velmoran::test::TestDatabase;

using velmoran::test::Eventually;

std::vector<int32_t> Users(const char* pool) {
  std::vector<int32_t> u;
  for (const auto& s : test::PoolSlots(pool)) u.push_back(s.users);
  return u;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_db = std::make_unique<TestDatabase>(Backend::SQLite, m_root.path());
    ASSERT_TRUE(m_db->ok()) << m_db->error();
  }
  void TearDown() override { PoolRegistry::DestroyAll(); }

  velmoran::test::TempRoot m_root;
  std::unique_ptr<TestDatabase> m_db;
};

TEST_F(PoolTest, EverySlotOpensBeforeTheLeastUsedIsSharedOneQueryAtATime) {
  PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString(), 5, "?", false);
  // Each query holds its connection on a thread of its own until told to
  // give it back.
  struct Holder {
    std::atomic<bool> holding{false}, release{false};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Holder>> holders;
  auto hold = [&] {
    holders.push_back(std::make_unique<Holder>());
    Holder* h = holders.back().get();
    h->thread = std::thread([h] {
      CDBQuery q("SQL");
      q.LockDBRes(true);
      h->holding = true;
      while (!h->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return h;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Eventually([&, h = hold()] { return h->holding.load(); }));
  EXPECT_EQ(Users("SQL"), (std::vector<int32_t>{1, 1, 1, 1, 1}));
  auto slots = test::PoolSlots("SQL");
  for (size_t i = 1; i < slots.size(); ++i) EXPECT_NE(slots[i].connection, slots[0].connection);

  // The sixth shares slot 0 and waits until its first query is done.
  Holder* sixth = hold();
  ASSERT_TRUE(Eventually([&] { return Users("SQL") == std::vector<int32_t>{2, 1, 1, 1, 1}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sixth->holding.load());
  Holder* seventh = hold();
  ASSERT_TRUE(Eventually([&] { return Users("SQL") == std::vector<int32_t>{2, 2, 1, 1, 1}; }));
  holders[0]->release = true;
  EXPECT_TRUE(Eventually([&] { return sixth->holding.load(); }));
  EXPECT_EQ(Users("SQL"), (std::vector<int32_t>{1, 2, 1, 1, 1}));
  holders[3]->release = true;
  holders[3]->thread.join();
  Holder* eighth = hold();  // a free slot comes before any sharing
  EXPECT_TRUE(Eventually([&] { return eighth->holding.load(); }));
  EXPECT_EQ(Users("SQL"), (std::vector<int32_t>{1, 2, 1, 1, 1}));
  for (auto& h : holders) h->release = true;
  for (auto& h : holders)
    if (h->thread.joinable()) h->thread.join();
  EXPECT_TRUE(seventh->holding.load());
  EXPECT_EQ(Users("SQL"), (std::vector<int32_t>{0, 0, 0, 0, 0}));
}

TEST_F(PoolTest, ASlotGivenBackWithErrorsOpensAnewWithoutClosingASharer) {
  PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString(), 1, "?", false);
  CDBQuery sharer("SQL");
  sharer.LockDBRes(true);
  const auto before = test::PoolSlots("SQL")[0].connection;
  {
    CDBQuery failing("SQL");
    failing.SetQuery("SELECT nothing FROM nowhere");
    EXPECT_THROW(failing.Execute(), CDBException);
  }
  EXPECT_FALSE(test::PoolSlots("SQL")[0].opened);
  CDBQuery next("SQL");
  next.LockDBRes(true);
  const auto slot = test::PoolSlots("SQL")[0];
  EXPECT_TRUE(slot.opened);
  EXPECT_NE(slot.connection, before);
  EXPECT_EQ(slot.users, 2);  // the sharer still counts
  // The sharer's connection was not closed under it.
  sharer.SetQuery("SELECT 5");
  sharer.Execute();
  long five = 0;
  sharer >> five;
  EXPECT_EQ(five, 5);
  sharer.UnlockDBRes(true);
  EXPECT_TRUE(test::PoolSlots("SQL")[0].opened);  // its old connection does not mark the new one
  next.UnlockDBRes(true);
  EXPECT_EQ(Users("SQL"), (std::vector<int32_t>{0}));
}

TEST_F(PoolTest, RegisteringAgainKeepsOrReplacesThePool) {
  TestDatabase other(Backend::SQLite, m_root.path());
  ASSERT_TRUE(other.ok());
  PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString(), 5, "?", false);
  PoolRegistry::RegisterProvider("SQL_System", m_db->ServerConnectionString(), 1, "?", false);
  EXPECT_EQ(PoolRegistry::DefaultProvider(), "SQL");
  for (const char* db : {"first", "second"}) {
    CDBQuery q;
    q.SetQuery(std::string("CREATE TABLE ") + db + " (n int)");
    q.ExecuteNoRecords();
  }
  {
    CDBQuery q;
    q.LockDBRes(true);
  }
  const auto opened = test::PoolSlots("SQL")[0].connection;
  PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString(), 5, "?", false);
  EXPECT_EQ(test::PoolSlots("SQL")[0].connection, opened);

  // Replaced while a query still holds the old pool: the query finishes on
  // the old database and gives its slot back to the old pool.
  CDBQuery old;
  old.LockDBRes(true);
  PoolRegistry::RegisterProvider("SQL", other.ConnectionString(), 5, "?", false);
  EXPECT_FALSE(test::PoolSlots("SQL")[0].opened);
  old.SetQuery("INSERT INTO first (n) VALUES (?)");
  old.AddParameter("n", 1);
  old.ExecuteNoRecords();
  old.UnlockDBRes(true);
  CDBQuery fresh;
  fresh.SetQuery("SELECT n FROM first");
  EXPECT_THROW(fresh.Execute(), CDBException);  // the new database has no such table

  PoolRegistry::SetDefaultProvider("SQL_System");
  EXPECT_EQ(PoolRegistry::DefaultProvider(), "SQL_System");
}

TEST_F(PoolTest, WhileOpeningFailsThePoolProbesOnceAMinute) {
  ASSERT_TRUE(CreateProcessEvents());
  velmoran::test::TraceCapture trace(m_root.path());
  plat::TestClock clock;
  const std::string missing = m_db->ServerConnectionString() + "Initial Catalog=later";
  PoolRegistry::RegisterProvider("SQL", missing, 5, "?", false);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    CDBQuery q;
    q.SetQuery("SELECT 1");
    try {
      q.Execute();
      FAIL();
    } catch (const CDBException& e) {
      EXPECT_NE(e.GetDescription().find("Cannot open database \"later\""), std::string::npos);
    }
  }
  EXPECT_EQ(test::PoolFailures("SQL"), 1);
  EXPECT_FALSE(test::PoolSlots("SQL")[0].opened);
  clock.Advance(59999);
  EXPECT_EQ(trace.Count("FailureRepeateTimerRoutine: Timer routine called.\n"), 0u);
  clock.Advance(1);
  ASSERT_TRUE(Eventually([&] { return test::PoolFailures("SQL") == 2; }));  // the probe failed too
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    plat::sqldb::DataSource ds;
    ASSERT_TRUE(plat::sqldb::ParseConnectionString(m_db->ServerConnectionString(), ds));
    std::vector<plat::sqldb::Error> errors;
    auto server = plat::sqldb::Open(ds, 1000, errors);
    plat::sqldb::Result r;
    ASSERT_TRUE(server && server->Execute("CREATE DATABASE later", {}, r, 1000));
  }
  clock.Advance(60000);
  ASSERT_TRUE(Eventually([&] { return test::PoolFailures("SQL") == 0; }));
  EXPECT_FALSE(test::PoolSlots("SQL")[0].opened);  // the probe leaves the slots alone
  EXPECT_EQ(trace.Count("FailureRepeateTimerRoutine: Timer routine called.\n"), 2u);

  plat::SetEvent(g_hGobalExitEvent);
  EXPECT_TRUE(Eventually([&] { return trace.Count("FailureRepeateTimerRoutine: exit event is fired.\n") == 1u; }));
  PoolRegistry::DestroyAll();
  CloseProcessEvents();
}

TEST_F(PoolTest, CommandTimeOutIsASettingAndEndsAHungStatement) {
  plat::reg::Key key;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key), ERROR_SUCCESS);
  EXPECT_EQ(ReadCommandTimeoutMs(), 30000u);
  const std::pair<DWORD, uint32_t> cases[] = {{5, 5000}, {0, 30000}, {99999, 3600000}, {1, 1000}};
  for (auto [seconds, ms] : cases) {
    ASSERT_EQ(key.SetDword(kCommandTimeoutValue, seconds), ERROR_SUCCESS);
    EXPECT_EQ(ReadCommandTimeoutMs(), ms) << seconds;
  }
  PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString(), 5, "?", false);
  {
    CDBQuery q;
    q.SetQuery("CREATE TABLE t (n int)");
    q.ExecuteNoRecords();
  }
  auto blocker = m_db->Connect();
  plat::sqldb::Result r;
  ASSERT_TRUE(blocker->Execute("BEGIN IMMEDIATE", {}, r, 1000));
  CDBQuery q;
  q.SetQuery("INSERT INTO t (n) VALUES (1)");
  try {
    q.ExecuteNoRecords();
    FAIL();
  } catch (const CDBException& e) {
    EXPECT_EQ(e.GetDescription(), plat::sqldb::kTimeoutText);
    EXPECT_EQ(e.GetNumber(), plat::sqldb::kErrorTimeout);
  }
  ASSERT_TRUE(blocker->Execute("COMMIT", {}, r, 1000));
}

TEST_F(PoolTest, ConnectionStringsAreNeverTraced) {
  velmoran::test::TraceCapture trace(m_root.path());
  PoolRegistry::RegisterProvider("SQL", m_db->ConnectionString() + ";Password='s3cr3t-pw'", 5, "?", false);
  CDBQuery q;
  q.SetQuery("SELECT 1");
  q.Execute();
  EXPECT_EQ(trace.Count("TEST_Open_1: '(set)'\n"), 1u);
  EXPECT_EQ(trace.Count("s3cr3t"), 0u);
}

// 16 threads over 5 pooled connections, each inserting and reading the
// identity of its insert on a held connection; on PostgreSQL every session
// of the pool is ended from the server side twice during the run. A
// statement that failed is tried again; every insert that reported success
// must be there, under the identity it reported.
class PoolConcurrency : public ::testing::TestWithParam<Backend> {};

TEST_P(PoolConcurrency, SixteenThreadsOverFiveConnections) {
  const std::string unavailable = TestDatabase::Unavailable(GetParam());
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  velmoran::test::TempRoot root;
  TestDatabase db(GetParam(), root.path());
  ASSERT_TRUE(db.ok()) << db.error();
  PoolRegistry::RegisterProvider("SQL", db.ConnectionString(), 5, "?", false);
  {
    CDBQuery q;
    q.SetQuery("CREATE TABLE Rows (Id bigint IDENTITY (1, 1) NOT NULL, Tag varchar(32) NOT NULL, "
               "CONSTRAINT PK_Rows PRIMARY KEY CLUSTERED (Id))");
    q.ExecuteNoRecords();
  }
  constexpr int kThreads = 16, kPerThread = 40;
  std::mutex lock;
  std::map<std::string, std::string> reported;  // identity -> tag
  std::atomic<int> done{0}, failures{0}, givenUp{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string tag = "t" + std::to_string(t) + "-" + std::to_string(i);
        for (int attempt = 0;; ++attempt) {
          try {
            CDBQuery q;
            q.LockDBRes(true);
            q.SetQuery("INSERT INTO Rows (Tag) VALUES (?)");
            q.AddParameter("Tag", tag);
            q.ExecuteNoRecords();
            q.SetQuery("select @@IDENTITY");
            q.Execute();
            std::string id;
            q >> id;
            q.UnlockDBRes(true);
            std::lock_guard<std::mutex> g(lock);
            reported[id] = tag;
            break;
          } catch (const CDBException&) {
            ++failures;
            if (attempt == 20) {
              ++givenUp;
              break;
            }
          }
        }
        ++done;
      }
    });
  }
  int terminated = 0;
  if (GetParam() == Backend::PostgreSQL) {
    auto killer = db.Connect();
    ASSERT_TRUE(killer);
    for (int round : {1, 2}) {
      ASSERT_TRUE(Eventually([&] { return done.load() >= round * kThreads * kPerThread / 3; },
                             std::chrono::seconds(120)));
      plat::sqldb::Result r;
      ASSERT_TRUE(killer->Execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ? AND "
                                  "pid <> pg_backend_pid()",
                                  {Value::Text(db.name())}, r, 10000));
      terminated += static_cast<int>(r.rows.size());
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(givenUp.load(), 0);
  ASSERT_EQ(reported.size(), static_cast<size_t>(kThreads * kPerThread));
  auto check = db.Connect();
  plat::sqldb::Result rows;
  ASSERT_TRUE(check->Execute("SELECT Id, Tag FROM Rows", {}, rows, 30000));
  std::map<std::string, std::string> stored;
  for (const auto& row : rows.rows) stored[std::to_string(row[0].AsInt())] = row[1].AsText();
  for (const auto& [id, tag] : reported) EXPECT_EQ(stored[id], tag) << id;
  if (GetParam() == Backend::PostgreSQL) {
    EXPECT_GT(terminated, 0);
    std::cout << "sessions ended by the server: " << terminated << ", statements tried again: " << failures.load()
              << "\n";
  } else {
    EXPECT_EQ(failures.load(), 0);
  }
  PoolRegistry::DestroyAll();
}

INSTANTIATE_TEST_SUITE_P(, PoolConcurrency, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) { return velmoran::test::BackendName(p.param); });

}  // namespace
}  // namespace vlt
