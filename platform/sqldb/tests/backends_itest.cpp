// The same statements against both back ends, each on a real server: the
// embedded SQLite files below a temporary root and a throwaway PostgreSQL
// cluster (skipped, with the reason, when its package is missing).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process/process.h"
#include "platform/sqldb/sqldb.h"
#include "platform/sqldb/tests/date_diff_cases.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_database.h"

namespace plat::sqldb {

namespace {

using velmoran::test::TestDatabase;

constexpr uint32_t kTimeoutMs = 30000;

// The quarantine manager's own table definition and insert of a mail.
constexpr const char* kCreateMessages =
    "CREATE TABLE Messages (QuarantineId bigint IDENTITY (1, 1) NOT NULL,TypeId int NOT NULL,ObjectId nvarchar(512) "
    "COLLATE Latin1_General_CI_AS NULL,ServerAddress nvarchar(256) COLLATE Latin1_General_CI_AS NULL,SenderHostName "
    "varchar(256) COLLATE Latin1_General_CI_AS NULL,SenderHostIp varchar(46) COLLATE Latin1_General_CI_AS "
    "NULL,Sender varchar(1000) COLLATE Latin1_General_CI_AS NOT NULL,Recipients text COLLATE Latin1_General_CI_AS "
    "NOT NULL,ForwardRecipients text COLLATE Latin1_General_CI_AS NULL CONSTRAINT DF_Messages_ForwardRecipients "
    "DEFAULT(''),Subject nvarchar(1024) COLLATE Latin1_General_CI_AS NULL,SubmitTime datetime NOT NULL,Reason int "
    "NOT NULL,ReasonDetails TEXT COLLATE Latin1_General_CI_AS NULL,MessageSize bigint NOT NULL,StoragePath "
    "nvarchar(260) COLLATE Latin1_General_CI_AS NULL,AgentMetaData image NULL,ProcessAction tinyint "
    "NULL,ProcessState tinyint NULL,ReprocessAttemptNumber tinyint NOT NULL CONSTRAINT DF_Messages_AttemptNumber "
    "DEFAULT(0),MailBoxName nvarchar(256) COLLATE Latin1_General_CI_AS NULL,ParentFolder nvarchar(512) COLLATE "
    "Latin1_General_CI_AS NULL,CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))";
constexpr const char* kInsertMail =
    "insert into Messages( ObjectId, TypeId, ServerAddress, SenderHostName, SenderHostIp, Sender, Recipients, "
    "Subject, SubmitTime, Reason, ReasonDetails, MessageSize, StoragePath, AgentMetaData, ProcessAction, ProcessState "
    ") values(?,?,?,?,?, ?,?,?,?,?, ?,?,?,?, ?,?)";

std::vector<Value> Mail(const std::string& server, const std::string& details, const std::string& submitTime,
                        std::vector<uint8_t> metadata = {}) {
  return {Value::Text("obj"),     Value::Int(1),         Value::Text(server), Value::Text("mx.example"),
          Value::Text("192.0.2.1"), Value::Text("a@example"), Value::Text("b@example"), Value::Text("subject"),
          Value::Text(submitTime), Value::Int(200),       Value::Text(details), Value::Int(1234),
          Value::Text(""),        Value::Bytes(std::move(metadata)), Value::Int(0), Value::Int(0)};
}

// Another process appending rows to one embedded database: with
// VM_SQLDB_WRITER=<folder>|<tag> the test program inserts 200 rows and exits
// 0 when every insert succeeded.
struct WriterChild {
  WriterChild() {
    const char* spec = std::getenv("VM_SQLDB_WRITER");
    if (spec == nullptr) return;
    const std::string s(spec);
    const std::string folder = s.substr(0, s.find('|')), tag = s.substr(s.find('|') + 1);
    DataSource ds;
    std::vector<Error> errors;
    if (!ParseConnectionString("Data Source=" + folder + ";Initial Catalog=shared", ds)) _exit(1);
    auto c = Open(ds, kTimeoutMs, errors);
    if (!c) _exit(2);
    Result r;
    for (int i = 0; i < 200; ++i)
      if (!c->Execute("INSERT INTO t (tag, n) VALUES (?, ?)", {Value::Text(tag), Value::Int(i)}, r, kTimeoutMs))
        _exit(3);
    _exit(0);
  }
} g_writerChild;

std::string Describe(const Connection& c) {
  std::string s;
  for (const Error& e : c.Errors()) s += "[" + e.sqlState + "] " + e.description + "; ";
  return s;
}

class BackendFixture : public ::testing::Test {
 protected:
  Backend GetParam() const { return m_backend; }

  void Start(Backend backend) {
    m_backend = backend;
    const std::string unavailable = TestDatabase::Unavailable(backend);
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    m_database = std::make_unique<TestDatabase>(backend, m_root.path());
    ASSERT_TRUE(m_database->ok()) << m_database->error();
    m_name = m_database->name();
    m_db = Connect(m_name);
    ASSERT_TRUE(m_db);
  }

  std::string ConnectionString(const std::string& catalog) const {
    const std::string server = m_database->ServerConnectionString();
    return catalog.empty() ? server : server + "Initial Catalog=" + catalog;
  }

  std::unique_ptr<Connection> Connect(const std::string& catalog) {
    DataSource ds;
    EXPECT_TRUE(ParseConnectionString(ConnectionString(catalog), ds));
    std::vector<Error> errors;
    auto c = Open(ds, kTimeoutMs, errors);
    EXPECT_TRUE(c) << (errors.empty() ? "" : errors[0].description);
    return c;
  }

  Result Run(Connection& c, const std::string& sql, const std::vector<Value>& params = {}) {
    Result r;
    EXPECT_TRUE(c.Execute(sql, params, r, kTimeoutMs)) << sql << ": " << Describe(c);
    return r;
  }
  Result Run(const std::string& sql, const std::vector<Value>& params = {}) { return Run(*m_db, sql, params); }

  velmoran::test::TempRoot m_root;
  Backend m_backend = Backend::SQLite;
  std::unique_ptr<TestDatabase> m_database;
  std::string m_name;
  std::unique_ptr<Connection> m_db;
};

class Backends : public BackendFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override { Start(::testing::WithParamInterface<Backend>::GetParam()); }
  Backend GetParam() const { return BackendFixture::GetParam(); }
};
class PostgresOnly : public BackendFixture {
 protected:
  void SetUp() override { Start(Backend::PostgreSQL); }
};
class EmbeddedOnly : public BackendFixture {
 protected:
  void SetUp() override { Start(Backend::SQLite); }
};

TEST_P(Backends, InsertsWithIdentityWidthsAndDates) {
  Run(kCreateMessages);
  std::string longSubject(2000, 'x');
  std::string accented;
  for (int i = 0; i < 1001; ++i) accented += "\xC3\xA9";  // é, two bytes each
  auto params = Mail("NODE1", "Email.0Day.Malware", "20240101 12:00:00");
  params[5] = Value::Text(accented);       // Sender varchar(1000)
  params[7] = Value::Text(longSubject);    // Subject nvarchar(1024)
  Run(kInsertMail, params);
  Result id = Run("select @@IDENTITY");
  ASSERT_EQ(id.rows.size(), 1u);
  EXPECT_EQ(id.rows[0][0], Value::Int(1));
  Run(kInsertMail, Mail("NODE2", "x", "2024-01-01T12:00:01", {1, 0, 2}));
  EXPECT_EQ(Run("select @@IDENTITY").rows[0][0], Value::Int(2));

  // The identity bound as its decimal text, as the statements do.
  Result r = Run("SELECT Sender, Subject, SubmitTime, AgentMetaData, ForwardRecipients, StoragePath FROM Messages "
                 "WHERE QuarantineId=?",
                 {Value::Text("1")});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0].AsText(), accented.substr(0, 2000));  // cut to 1000 characters
  EXPECT_EQ(r.rows[0][1].AsText(), longSubject.substr(0, 1024));
  EXPECT_EQ(r.rows[0][2], Value::Text("2024-01-01 12:00:00.000"));
  EXPECT_EQ(r.rows[0][3], Value::Bytes({}));  // empty, not NULL
  EXPECT_EQ(r.rows[0][4], Value::Text(""));   // the column's default
  EXPECT_EQ(r.rows[0][5], Value::Text(""));
  r = Run("SELECT AgentMetaData, SubmitTime FROM Messages WHERE QuarantineId=?", {Value::Int(2)});
  EXPECT_EQ(r.rows[0][0], Value::Bytes({1, 0, 2}));
  EXPECT_EQ(r.rows[0][1], Value::Text("2024-01-01 12:00:01.000"));

  // A date the quarantine database would not take fails the statement.
  Result none;
  EXPECT_FALSE(m_db->Execute(kInsertMail, Mail("N", "x", "2024-02-30"), none, kTimeoutMs));
  ASSERT_FALSE(m_db->Errors().empty());
  EXPECT_EQ(m_db->Errors()[0].sqlState, "22007");
}

TEST_P(Backends, TransactionsAndAddedColumns) {
  Run(kCreateMessages);
  // A rolled-back insert leaves no row; a committed one stays, and the
  // identity read inside the transaction is the committed row's.
  Run("BEGIN TRANSACTION");
  Run(kInsertMail, Mail("NODE1", "rolled back", "20240101 12:00:00"));
  Run("ROLLBACK TRANSACTION");
  Run("BEGIN TRANSACTION");
  Run(kInsertMail, Mail("NODE1", "kept", "20240101 12:00:00"));
  const Value id = Run("select @@IDENTITY").rows[0][0];
  Run("COMMIT TRANSACTION");
  auto other = Connect(m_name);
  ASSERT_TRUE(other);
  EXPECT_EQ(Run(*other, "SELECT * FROM Messages WHERE 1=0").columns.size(), 21u);
  Result r = Run("SELECT QuarantineId, ReasonDetails FROM Messages");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], id);
  EXPECT_EQ(r.rows[0][1], Value::Text("kept"));

  // Columns added to a table with rows take their defaults.
  Run("ALTER TABLE Messages ADD SsSampleId nvarchar(512) COLLATE Latin1_General_CI_AS NULL,SsState tinyint NOT "
      "NULL CONSTRAINT DF_Messages_SsState DEFAULT(0)");
  r = Run("SELECT SsSampleId, SsState FROM Messages WHERE ssstate = 0 AND SSSAMPLEID IS NULL");
  ASSERT_EQ(r.rows.size(), 1u);
  // "*" names the added columns, also in a statement run before the change.
  EXPECT_EQ(Run(*other, "SELECT * FROM Messages WHERE 1=0").columns.size(), 23u);
  // An open transaction sees its own write; another connection does not
  // until it commits.
  Run("BEGIN TRANSACTION");
  Run("UPDATE Messages SET SsState=? WHERE QuarantineId=?", {Value::Int(2), id});
  EXPECT_EQ(Run("SELECT SsState FROM Messages").rows[0][0], Value::Int(2));
  EXPECT_EQ(Run(*other, "SELECT SsState FROM Messages").rows[0][0], Value::Int(0));
  Run("COMMIT");
  EXPECT_EQ(Run(*other, "SELECT SsState FROM Messages").rows[0][0], Value::Int(2));
}

TEST_P(Backends, ComparisonsIgnoreCase) {
  Run(kCreateMessages);
  Run(kInsertMail, Mail("NODE1", "Email.0Day.Malware", "20240101 12:00:00"));
  Run(kInsertMail, Mail("\xC3\x89t\xC3\xA9", "High virus risk detected", "20240101 12:00:00"));  // Été
  Run(kInsertMail, Mail("node3", "C:\\a_b%", "20240101 12:00:00"));
  auto count = [&](const std::string& where, std::vector<Value> params) {
    return Run("SELECT QuarantineId FROM Messages WHERE " + where, params).rows.size();
  };
  EXPECT_EQ(count("ServerAddress = ?", {Value::Text("node1")}), 1u);
  EXPECT_EQ(count("ServerAddress = ?", {Value::Text("\xC3\xA9T\xC3\x89")}), 1u);  // éTÉ
  EXPECT_EQ(count("ServerAddress = ?", {Value::Text("Ete")}), 0u);                // accents count
  EXPECT_EQ(count("LOWER(ServerAddress)=LOWER(?)", {Value::Text("NODE3")}), 1u);
  EXPECT_EQ(count("ReasonDetails LIKE 'email.0day%'", {}), 1u);
  EXPECT_EQ(count("ReasonDetails LIKE ?", {Value::Text("%VIRUS%")}), 1u);
  EXPECT_EQ(count("ServerAddress LIKE ?", {Value::Text("\xC3\xA9%")}), 1u);
  EXPECT_EQ(count("ReasonDetails LIKE ?", {Value::Text("c:\\a_b%")}), 1u);  // a backslash is no escape
  EXPECT_EQ(count("ReasonDetails NOT LIKE 'e%' AND Reason=?", {Value::Int(200)}), 2u);
  EXPECT_EQ(count("ReasonDetails LIKE 'x!%' ESCAPE '!' OR ReasonDetails LIKE '%!%' ESCAPE '!'", {}), 1u);
  // Grouping folds case as well.
  Run(kInsertMail, Mail("NODE3", "x", "20240101 12:00:00"));
  EXPECT_EQ(Run("SELECT ServerAddress, count(*) FROM Messages GROUP BY ServerAddress").rows.size(), 3u);
}

TEST_P(Backends, DateDifferencesNullsAndTop) {
  Run(kCreateMessages);
  const std::pair<const char*, const char*> pairs[] = {{"2024-01-01 12:00:59.900", "2024-01-01 12:01:00"},
                                                       {"2024-01-01 12:00:00", "2024-01-01 12:00:59.997"},
                                                       {"20240101 23:59:59", "20240102 00:00:00"}};
  const int64_t minutes[] = {1, 0, 1};
  const int64_t seconds[] = {1, 59, 1};
  for (size_t i = 0; i < 3; ++i) {
    Result r = Run("SELECT DATEDIFF(minute, ?, ?), DATEDIFF(second, ?, ?)",
                   {Value::Text(pairs[i].first), Value::Text(pairs[i].second), Value::Text(pairs[i].first),
                    Value::Text(pairs[i].second)});
    EXPECT_EQ(r.rows[0][0], Value::Int(minutes[i])) << i;
    EXPECT_EQ(r.rows[0][1], Value::Int(seconds[i])) << i;
  }
  // Rows older than a retention, as the automatic deletion selects them.
  const auto now = std::chrono::system_clock::now();
  auto stamp = [&](int secondsAgo) {
    const auto t = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(secondsAgo));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  Run(kInsertMail, Mail("N", "old", stamp(3600)));
  Run(kInsertMail, Mail("N", "new", stamp(10)));
  Result old = Run("SELECT ReasonDetails FROM Messages WHERE (?< DATEDIFF(second, SubmitTime, getutcdate()) AND Reason=?)",
                   {Value::Int(600), Value::Int(200)});
  ASSERT_EQ(old.rows.size(), 1u);
  EXPECT_EQ(old.rows[0][0], Value::Text("old"));

  Run("UPDATE Messages SET StoragePath=? WHERE ReasonDetails='new'", {Value()});
  Result paths = Run("SELECT ISNULL(StoragePath,' ') [StoragePath] from Messages ORDER BY QuarantineId");
  ASSERT_EQ(paths.rows.size(), 2u);
  EXPECT_EQ(paths.rows[0][0], Value::Text(""));
  EXPECT_EQ(paths.rows[1][0], Value::Text(" "));
  Result top = Run("Select top 1 * from messages");
  EXPECT_EQ(top.rows.size(), 1u);
  EXPECT_EQ(top.columns.size(), 21u);
  Result sums = Run("select m.reason reason, ISNULL(sum(m.messagesize),0) sumsize, count(m.messagesize) sumcount "
                    "from messages m group by m.reason order by m.reason");
  ASSERT_EQ(sums.rows.size(), 1u);
  EXPECT_EQ(sums.rows[0][1], Value::Int(2468));
  EXPECT_EQ(sums.rows[0][2], Value::Int(2));
}

TEST_P(Backends, DateDifferencesOfEveryUnit) {
  for (const test::DateDiffCase& c : test::kDateDiffCases) {
    Result r = Run(std::string("SELECT DATEDIFF(") + c.unit + ", ?, ?)", {Value::Text(c.from), Value::Text(c.to)});
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0][0], Value::Int(c.diff)) << c.unit << " " << c.from << " " << c.to;
  }
  // A call within another's argument: one month crossed picks March 1st,
  // two days before March 3rd.
  Result nested = Run("SELECT DATEDIFF(day, CASE WHEN DATEDIFF(month, ?, ?) > 0 THEN ? ELSE ? END, ?)",
                      {Value::Text("2024-01-31"), Value::Text("2024-02-01"), Value::Text("2024-03-01"),
                       Value::Text("2024-01-01"), Value::Text("2024-03-03")});
  ASSERT_EQ(nested.rows.size(), 1u);
  EXPECT_EQ(nested.rows[0][0], Value::Int(2));
}

TEST_P(Backends, FailuresAreRecords) {
  Run("CREATE TABLE t (id int NOT NULL, s varchar(10) NULL)");
  const struct {
    const char* sql;
    std::vector<Value> params;
    const char* statePrefix;
  } cases[] = {
      {"SELEC 1", {}, "42"},
      {"SELECT x FROM nowhere", {}, "42"},
      {"INSERT INTO t (id, s) VALUES (?, ?)", {Value(), Value::Text("a")}, "23"},
      {"SELECT ?", {}, "07002"},
      {"SELECT 'unclosed", {}, "42000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Result r;
    EXPECT_FALSE(m_db->Execute(c.sql, c.params, r, kTimeoutMs));
    ASSERT_FALSE(m_db->Errors().empty());
    const Error& e = m_db->Errors()[0];
    EXPECT_NE(e.description, "");
    EXPECT_EQ(e.number, kErrorInCommand);
    EXPECT_EQ(e.source, GetParam() == Backend::SQLite ? "SQLite" : "PostgreSQL");
    EXPECT_EQ(e.sqlState.rfind(c.statePrefix, 0), 0u) << e.sqlState;
  }
  // The connection works on after failures; a clean statement clears them.
  Run("INSERT INTO t (id, s) VALUES (?, ?)", {Value::Int(1), Value::Text("0123456789abc")});
  EXPECT_TRUE(m_db->Errors().empty());
  EXPECT_EQ(Run("SELECT s FROM t").rows[0][0], Value::Text("0123456789"));

  auto server = Connect("");
  Result r;
  EXPECT_FALSE(server->Execute("CREATE DATABASE " + m_name, {}, r, kTimeoutMs));
  DataSource ds;
  ASSERT_TRUE(ParseConnectionString(ConnectionString("nosuchdb"), ds));
  std::vector<Error> errors;
  EXPECT_FALSE(Open(ds, kTimeoutMs, errors));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].number, kErrorFailed);
}

// Connections that try to open a database while it is being made neither
// see it half made nor make its creation fail.
TEST_F(EmbeddedOnly, ADatabaseOpenedWhileItIsMadeIsWholeOrAbsent) {
  auto server = Connect("");
  for (int round = 0; round < 20; ++round) {
    const std::string name = "made" + std::to_string(round);
    DataSource ds;
    ASSERT_TRUE(ParseConnectionString(ConnectionString(name), ds));
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread opener([&] {
      while (!done) {
        std::vector<Error> errors;
        auto c = Open(ds, kTimeoutMs, errors);
        if (!c) continue;
        ++opened;
        Result r;
        EXPECT_TRUE(c->Execute("PRAGMA journal_mode", {}, r, kTimeoutMs)) << Describe(*c);
        if (!r.rows.empty()) {
          EXPECT_EQ(r.rows[0][0], Value::Text("wal"));
        }
      }
    });
    Result r;
    EXPECT_TRUE(server->Execute("CREATE DATABASE " + name, {}, r, kTimeoutMs)) << Describe(*server);
    while (opened == 0) std::this_thread::yield();
    done = true;
    opener.join();
    EXPECT_FALSE(server->Execute("CREATE DATABASE " + name, {}, r, kTimeoutMs));
  }
}

TEST_P(Backends, CommandTimeOut) {
  auto other = Connect(m_name);
  Result r;
  const char* slow = nullptr;
  if (GetParam() == Backend::SQLite) {
    // Another connection holds the write lock; a writer queues until its
    // time-out.
    Run("CREATE TABLE t (id int)");
    Run(*other, "BEGIN IMMEDIATE");
    slow = "INSERT INTO t (id) VALUES (1)";
  } else {
    slow = "SELECT pg_sleep(30)";
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_db->Execute(slow, {}, r, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_FALSE(m_db->Errors().empty());
  EXPECT_EQ(m_db->Errors()[0].number, kErrorTimeout);
  EXPECT_EQ(m_db->Errors()[0].description, kTimeoutText);
  if (GetParam() == Backend::SQLite) Run(*other, "COMMIT");
  // The cancelled connection is usable again.
  EXPECT_TRUE(m_db->IsAlive());
  EXPECT_EQ(Run("SELECT 7").rows[0][0], Value::Int(7));
}

TEST_F(PostgresOnly, SessionEndedByTheServer) {
  auto killer = Connect(m_name);
  ASSERT_TRUE(m_db->IsAlive());
  Run(*killer, "SELECT pg_terminate_backend(?)", {Value::Int(m_db->SessionId())});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_db->IsAlive() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(m_db->IsAlive());
  Result r;
  EXPECT_FALSE(m_db->Execute("SELECT 1", {}, r, kTimeoutMs));
  ASSERT_FALSE(m_db->Errors().empty());
  EXPECT_EQ(m_db->Errors()[0].number, kErrorFailed);
}

TEST_F(PostgresOnly, ConnectionsStartingTogether) {
  // Every session defines the function DATEDIFF is translated to: sessions
  // that start at the same moment must not trip over each other's.
  std::atomic<int> counted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto c = Connect(m_name);
      Result r;
      if (c && c->Execute("SELECT DATEDIFF(day, '2024-01-01', '2024-01-03')", {}, r, kTimeoutMs) &&
          r.rows.size() == 1 && r.rows[0][0] == Value::Int(2))
        ++counted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counted.load(), 8);
}

TEST_F(EmbeddedOnly, SeveralProcessesShareTheDatabase) {
  auto server = Connect("");
  Run(*server, "CREATE DATABASE shared");
  auto db = Connect("shared");
  Run(*db, "CREATE TABLE t (tag varchar(8), n int)");
  plat::proc::Process writers[3];
  for (int w = 0; w < 3; ++w) {
    plat::proc::SpawnOptions o;
    o.argv = {velmoran::test::SelfExecutable()};
    o.setEnv["VM_SQLDB_WRITER"] = (m_root / "sqldb-test").string() + "|w" + std::to_string(w);
    ASSERT_EQ(plat::proc::Process::Spawn(o, writers[w]), ERROR_SUCCESS);
  }
  for (int i = 0; i < 200; ++i) Run(*db, "INSERT INTO t (tag, n) VALUES (?, ?)", {Value::Text("parent"), Value::Int(i)});
  for (auto& w : writers) {
    ASSERT_EQ(w.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(w.ExitCode(), 0u);
  }
  Result r = Run(*db, "SELECT tag, count(DISTINCT n) FROM t GROUP BY tag ORDER BY tag");
  ASSERT_EQ(r.rows.size(), 4u);
  for (const auto& row : r.rows) EXPECT_EQ(row[1], Value::Int(200)) << row[0].AsText();
}

INSTANTIATE_TEST_SUITE_P(, Backends, ::testing::Values(Backend::SQLite, Backend::PostgreSQL),
                         [](const ::testing::TestParamInfo<Backend>& p) { return velmoran::test::BackendName(p.param); });

}  // namespace
}  // namespace plat::sqldb
