// The quarantine set-up's database steps on the embedded database and on a
// PostgreSQL instance that the set-up media's installer makes (superuser
// "sa" with password authentication): the creation behaviours, the login,
// hostile names and passwords, and the provider attempts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/sqldb/sqldb.h"
#include "platform/text.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/database.h"
#include "setup/vltsetup/plugin.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "setup/vltsetup/sql_text.h"
#include "standins/dialogs/dialogs.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::vltsetup {
namespace {

namespace fs = std::filesystem;
using plat::sqldb::Result;
using plat::sqldb::Value;

constexpr const char kAdminPassword[] = "Adm1n'\"\\$$pw";
constexpr uint32_t kTimeoutMs = 60000;

std::unique_ptr<plat::sqldb::Connection> Connect(const std::string& address, const std::string& user,
                                                 const std::string& password, const std::string& database) {
  plat::sqldb::DataSource source;
  std::string quoted;
  QuoteText(address, quoted);
  if (!plat::sqldb::ParseConnectionString("Data Source=" + quoted, source)) return nullptr;
  source.user = user;
  source.password = password;
  source.catalog = plat::AsciiLower(database);
  std::vector<plat::sqldb::Error> errors;
  return plat::sqldb::Open(source, kTimeoutMs, errors);
}

int RowsOf(const std::string& address, const std::string& user, const std::string& password, const std::string& db) {
  auto c = Connect(address, user, password, db);
  Result r;
  if (c == nullptr || !c->Execute("SELECT COUNT(*) FROM Messages", {}, r, kTimeoutMs) || r.rows.empty()) return -1;
  return static_cast<int>(r.rows[0][0].AsInt());
}

bool AddRow(const std::string& address, const std::string& user, const std::string& password, const std::string& db) {
  auto c = Connect(address, user, password, db);
  Result r;
  return c != nullptr && c->Execute("INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize) "
                                    "VALUES (1, ?, ?, GETUTCDATE(), 2, 10)",
                                    {Value::Text("a@example.test"), Value::Text("b@example.test")}, r, kTimeoutMs);
}

std::vector<std::string> ColumnsOf(const std::string& address, const std::string& user, const std::string& password,
                                   const std::string& db) {
  auto c = Connect(address, user, password, db);
  Result r;
  if (c == nullptr || !c->Execute("SELECT * FROM Messages WHERE 1 = 0", {}, r, kTimeoutMs)) return {};
  return r.columns;
}

class DatabaseSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    dlg::ResetForTests();
    State() = SetupState{};
    State().progressPauseMs = 0;
    State().silent = true;
    UseOwnStrings();
    setup::SetLastErrorText(nullptr, setup::Allocation::Malloc);
  }
  void TearDown() override { plat::reg::ResetForTests(); }

  // ProcessVltDatabase with the state's server and administrator.
  int Process(int16_t behavior, const std::string& database, std::string& errorText) {
    const SqlServerParameters& p = State().sql;
    return ProcessVltDatabase(nullptr, "t", false, database, 1, behavior, p.SqlServerName, p.SqlServerInstanceName,
                              p.SqlUserName, p.SqlUserPassword, "", errorText);
  }
  int Login(const std::string& database, const std::string& login, const std::string& password,
            std::string& errorText) {
    const SqlServerParameters& p = State().sql;
    return AddNewLoginToSqlServer(p.SqlServerName, p.SqlServerInstanceName, database, p.SqlUserName,
                                  p.SqlUserPassword, login, password, errorText);
  }
  std::string Address() const { return ComposeSqlServerName(); }
  const std::string& Admin() const { return State().sql.SqlUserName; }
  const std::string& AdminPassword() const { return State().sql.SqlUserPassword; }
};

// ---- the embedded database ----

class EmbeddedSteps : public DatabaseSteps {
 protected:
  fs::path File(const std::string& name) const { return fs::path(plat::sqldb::DefaultFolder()) / (name + ".db"); }
  test::TempRoot m_root;
};

TEST_F(EmbeddedSteps, CreationBehaviours) {
  std::string error;
  // 0: create, with the set-up's columns.
  ASSERT_EQ(Process(0, "NVMSE_Quarantine", error), 0) << error;
  ASSERT_TRUE(fs::exists(File("nvmse_quarantine")));
  const std::vector<std::string> columns = ColumnsOf(Address(), "", "", "NVMSE_Quarantine");
  ASSERT_EQ(columns.size(), 24u);
  EXPECT_EQ(columns.front(), "QuarantineId");
  EXPECT_EQ(columns.back(), "SsAttemptNumber");
  ASSERT_TRUE(AddRow(Address(), "", "", "NVMSE_Quarantine"));
  EXPECT_EQ(Login("NVMSE_Quarantine", "vltuser", "Any'pw1", error), 0) << error;

  // The look finds it, of the current format.
  LookForPreviousDatabase();
  EXPECT_TRUE(State().databaseFound);
  EXPECT_FALSE(State().oldFormatDatabase);
  EXPECT_EQ(State().sql.DatabaseCreationBehavior, 1);

  // 1: kept with its rows.
  ASSERT_EQ(Process(1, "NVMSE_Quarantine", error), 0);
  EXPECT_EQ(RowsOf(Address(), "", "", "NVMSE_Quarantine"), 1);

  // 3 under the existing name: 24, nothing changed.
  EXPECT_EQ(Process(3, "NVMSE_Quarantine", error), 1);
  EXPECT_STREQ(setup::LastErrorText(), setup::PluginStringText(kMsgDatabaseNotCreated));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_EQ(RowsOf(Address(), "", "", "NVMSE_Quarantine"), 1);
  // 3 under a new name.
  ASSERT_EQ(Process(3, "NVMSE_Quarantine2", error), 0) << error;
  EXPECT_EQ(RowsOf(Address(), "", "", "NVMSE_Quarantine2"), 0);
  EXPECT_EQ(RowsOf(Address(), "", "", "NVMSE_Quarantine"), 1);

  // 2 while another process has the file open: refused, the data kept.
  plat::proc::SpawnOptions o;
  o.argv = {"sh", "-c", "exec 3<\"$0\"; exec sleep 60", File("nvmse_quarantine").string()};
  plat::proc::Process holder;
  ASSERT_EQ(plat::proc::Process::Spawn(o, holder), ERROR_SUCCESS);
  const fs::path held = fs::path("/proc") / std::to_string(holder.Pid()) / "fd" / "3";
  ASSERT_TRUE(test::Eventually([&] {
    std::error_code ec;
    return fs::read_symlink(held, ec) == fs::weakly_canonical(File("nvmse_quarantine"));
  }));
  EXPECT_EQ(Process(2, "NVMSE_Quarantine", error), 1);
  EXPECT_NE(error.find("in use by process " + std::to_string(holder.Pid())), std::string::npos) << error;
  EXPECT_STREQ(setup::LastErrorText(), setup::PluginStringText(kMsgDatabaseNotCreated));
  EXPECT_EQ(RowsOf(Address(), "", "", "NVMSE_Quarantine"), 1);
  holder.Kill();
  holder.Wait(kTimeoutMs);
  // 2 once nobody holds it: empty afterwards.
  ASSERT_EQ(Process(2, "NVMSE_Quarantine", error), 0) << error;
  EXPECT_EQ(RowsOf(Address(), "", "", "NVMSE_Quarantine"), 0);
}

TEST_F(EmbeddedSteps, OldFormatAndMissingDatabases) {
  State().sql.SqlDatabaseName = "Old_Q";
  LookForPreviousDatabase();
  EXPECT_FALSE(State().databaseFound);
  EXPECT_EQ(State().sql.DatabaseCreationBehavior, 0);
  auto server = Connect(Address(), "", "", "");
  Result r;
  ASSERT_TRUE(server->Execute("CREATE DATABASE old_q", {}, r, kTimeoutMs));
  auto old = Connect(Address(), "", "", "old_q");
  ASSERT_TRUE(old->Execute("CREATE TABLE Messages (QuarantineId bigint IDENTITY (1, 1) NOT NULL, TypeId int NOT NULL, "
                           "CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))",
                           {}, r, kTimeoutMs));
  LookForPreviousDatabase();
  EXPECT_TRUE(State().databaseFound);
  EXPECT_TRUE(State().oldFormatDatabase);
}

TEST_F(EmbeddedSteps, HostileNamesAreRefusedBeforeAnyStatement) {
  std::string error;
  for (const std::string& name :
       {std::string("q\"; DROP DATABASE postgres; --"), std::string("..\\..\\x"), std::string(200, 'q')}) {
    for (int16_t behavior : {0, 2, 3}) {
      EXPECT_EQ(Process(behavior, name, error), 1) << name;
      EXPECT_NE(error.find("is not valid"), std::string::npos) << error;
    }
    EXPECT_EQ(Login(name, "vltuser", "Pw'1abc", error), 1);
  }
  EXPECT_EQ(Login("NVMSE_Quarantine", "a'b", "Pw'1abc", error), 1);
  EXPECT_STREQ(setup::LastErrorText(), setup::PluginStringText(kMsgLoginFailed));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(plat::sqldb::DefaultFolder(), ec) || fs::is_empty(plat::sqldb::DefaultFolder(), ec));
  EXPECT_FALSE(fs::exists(plat::MapPath("x"), ec));
}

// ---- a PostgreSQL instance made by the set-up media's installer ----

bool ServerInstalled() { return ::access("/usr/lib/postgresql/15/bin/initdb", X_OK) == 0; }

class InstanceSteps : public DatabaseSteps {
 protected:
  static void SetUpTestSuite() {
    if (!ServerInstalled()) return;
    s_root = new test::TempRoot();
    ::chmod(s_root->path().c_str(), 0711);  // the server's account reaches its folder
    // The password on the installer's standard input, as the set-up hands it.
    plat::proc::SpawnOptions o;
    o.argv = {SQLEXPR_SETUP, "INSTANCENAME=VLTQ", "ADDLOCAL=SQL_Engine", "SECURITYMODE=SQL", "SAUSER=sa",
              "SAPWDFILE=-", "INSTALLSQLDIR=C:\\SQL\\", "INSTALLSQLDATADIR=C:\\SQL Data\\", "/qn"};
    o.stdinText = kAdminPassword;
    o.captureOutput = true;
    plat::proc::Process p;
    s_installed = plat::proc::Process::Spawn(o, p) == ERROR_SUCCESS;
    p.ReadOutput(s_output, 180000);
    s_installed = s_installed && p.Wait(180000) == WAIT_OBJECT_0 && p.ExitCode() == 0;
  }
  static void TearDownTestSuite() {
    if (s_root == nullptr) return;
    plat::proc::SpawnOptions o;
    o.argv = {SQLEXPR_SETUP, "/stop", "INSTANCENAME=VLTQ"};
    plat::proc::Process p;
    if (plat::proc::Process::Spawn(o, p) == ERROR_SUCCESS) p.Wait(120000);
    delete s_root;
    s_root = nullptr;
  }
  void SetUp() override {
    if (!ServerInstalled()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
    ASSERT_TRUE(s_installed) << s_output;
    DatabaseSteps::SetUp();
    State().sql.SqlServerName = "(local)";
    State().sql.SqlServerInstanceName = "VLTQ";
    State().sql.SqlUserPassword = kAdminPassword;
  }
  // A query as the administrator in the server's own database.
  std::vector<std::vector<Value>> AdminQuery(const std::string& sql, const std::string& db = "") {
    auto c = Connect(Address(), Admin(), AdminPassword(), db);
    Result r;
    EXPECT_TRUE(c != nullptr && c->Execute(sql, {}, r, kTimeoutMs)) << sql;
    return r.rows;
  }
  std::string Owner(const std::string& db) {
    auto rows = AdminQuery("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '" + db + "'");
    return rows.empty() ? std::string() : rows[0][0].AsText();
  }

  static test::TempRoot* s_root;
  static bool s_installed;
  static std::string s_output;
};
test::TempRoot* InstanceSteps::s_root = nullptr;
bool InstanceSteps::s_installed = false;
std::string InstanceSteps::s_output;

TEST_F(InstanceSteps, TheInstanceIsListedAndResolved) {
  plat::reg::Key key;
  std::vector<std::string> instances;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kSqlServerKey, key), ERROR_SUCCESS);
  ASSERT_EQ(key.GetMultiString(kInstalledInstancesValue, instances), ERROR_SUCCESS);
  EXPECT_EQ(instances, std::vector<std::string>{"VLTQ"});
  EXPECT_TRUE(IsNamedSqlInstanceInstalled("VLTQ"));
  EXPECT_FALSE(IsDefaultSqlInstanceInstalled());
  for (const char* address : {"(local)\\VLTQ", ".\\vltq", "LOCALHOST\\VLTQ"}) {
    plat::sqldb::DataSource ds;
    ASSERT_TRUE(plat::sqldb::ParseConnectionString(std::string("Data Source=") + address, ds));
    EXPECT_EQ(ds.backend, plat::sqldb::Backend::PostgreSQL) << address;
  }
  plat::sqldb::DataSource ds;
  ASSERT_TRUE(plat::sqldb::ParseConnectionString("Data Source=(local)\\OTHER", ds));
  EXPECT_EQ(ds.backend, plat::sqldb::Backend::SQLite);
}

TEST_F(InstanceSteps, WrongPasswordsAndProviderAttempts) {
  State().sql.SqlUserPassword = "wrong";
  std::string error;
  const uint64_t before = CADOtoDB::ConnectionAttempts();
  EXPECT_FALSE(SelectSqlProvider(error, false));
  EXPECT_EQ(CADOtoDB::ConnectionAttempts() - before, 2u);
  EXPECT_EQ(State().provider, kProviderOleDb);
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_FALSE(SelectSqlProvider(error, true));
  EXPECT_EQ(CADOtoDB::ConnectionAttempts() - before, 8u);
  // The details page's check shows message 101 with the server's text.
  State().silent = false;
  EXPECT_FALSE(VerifySqlCredentials());
  ASSERT_FALSE(dlg::ShownMessages().empty());
  EXPECT_NE(dlg::ShownMessages().back().find("\nError: "), std::string::npos);
  EXPECT_NE(dlg::ShownMessages().back().find("password authentication failed"), std::string::npos);
  State().sql.SqlUserPassword = kAdminPassword;
  EXPECT_TRUE(SelectSqlProvider(error, false));
  EXPECT_EQ(State().provider, kProviderNative);
}

TEST_F(InstanceSteps, CreationBehavioursAndTheLogin) {
  const std::string pw1 = "Vlt'\"\\$$1a", pw2 = "N3w'$$\"\\b";
  std::string error;
  ASSERT_EQ(Process(0, "Q_Behave", error), 0) << error;
  ASSERT_EQ(Login("Q_Behave", "vlt_b", pw1, error), 0) << error;
  EXPECT_EQ(Owner("q_behave"), "vlt_b");
  EXPECT_EQ(ColumnsOf(Address(), "vlt_b", pw1, "Q_Behave").size(), 24u);
  ASSERT_TRUE(AddRow(Address(), "vlt_b", pw1, "Q_Behave"));
  EXPECT_EQ(AdminQuery("SELECT tableowner FROM pg_tables WHERE tablename = 'messages'", "q_behave")[0][0].AsText(), "vlt_b");

  // 1: kept, upgraded, rows intact.
  ASSERT_EQ(Process(1, "Q_Behave", error), 0);
  EXPECT_EQ(RowsOf(Address(), "vlt_b", pw1, "Q_Behave"), 1);

  // An existing login keeps its settings and gets the new password.
  AdminQuery("ALTER ROLE vlt_b CREATEDB");
  ASSERT_EQ(Login("Q_Behave", "vlt_b", pw2, error), 0) << error;
  EXPECT_EQ(AdminQuery("SELECT rolcreatedb FROM pg_roles WHERE rolname = 'vlt_b'")[0][0].AsBool(), true);
  EXPECT_EQ(Connect(Address(), "vlt_b", pw1, "Q_Behave"), nullptr);
  EXPECT_EQ(RowsOf(Address(), "vlt_b", pw2, "Q_Behave"), 1);

  // 3 under the existing name: 24, untouched; under a new name: made.
  EXPECT_EQ(Process(3, "Q_Behave", error), 1);
  EXPECT_STREQ(setup::LastErrorText(), setup::PluginStringText(kMsgDatabaseNotCreated));
  EXPECT_EQ(RowsOf(Address(), "vlt_b", pw2, "Q_Behave"), 1);
  ASSERT_EQ(Process(3, "Q_Behave_2", error), 0) << error;

  // 2 while a session of the login is connected: ended, the database empty.
  auto session = Connect(Address(), "vlt_b", pw2, "Q_Behave");
  ASSERT_NE(session, nullptr);
  Result r;
  ASSERT_TRUE(session->Execute("SELECT COUNT(*) FROM Messages", {}, r, kTimeoutMs));
  ASSERT_EQ(Process(2, "Q_Behave", error), 0) << error;
  EXPECT_FALSE(session->Execute("SELECT COUNT(*) FROM Messages", {}, r, kTimeoutMs));
  ASSERT_EQ(Login("Q_Behave", "vlt_b", pw2, error), 0) << error;
  EXPECT_EQ(RowsOf(Address(), "vlt_b", pw2, "Q_Behave"), 0);
}

TEST_F(InstanceSteps, HostileValuesChangeNothingElse) {
  const auto databases = AdminQuery("SELECT datname FROM pg_database ORDER BY datname");
  const auto roles = AdminQuery("SELECT rolname FROM pg_roles ORDER BY rolname");
  std::string error;
  for (const std::string& name :
       {std::string("q\"; DROP DATABASE postgres; --"), std::string("..\\..\\x"), std::string(200, 'q')}) {
    EXPECT_EQ(Process(0, name, error), 1) << name;
    EXPECT_EQ(Process(2, name, error), 1) << name;
    EXPECT_EQ(Login(name, "vltuser", "Pw'1abc", error), 1) << name;
  }
  EXPECT_EQ(Login("postgres", "a'b", "Pw'1abc", error), 1);
  EXPECT_EQ(AdminQuery("SELECT datname FROM pg_database ORDER BY datname"), databases);
  EXPECT_EQ(AdminQuery("SELECT rolname FROM pg_roles ORDER BY rolname"), roles);
  // Passwords with quotes, backslashes and dollar quotes work.
  ASSERT_EQ(Process(0, "Q_Hostile", error), 0) << error;
  for (const std::string& pw : {std::string("a'b"), std::string("a\"b"), std::string("a\\b"), std::string("$$a$$"),
                                std::string("'; DROP ROLE sa; --")}) {
    ASSERT_EQ(Login("Q_Hostile", "vlt_h", pw, error), 0) << pw << ": " << error;
    EXPECT_EQ(RowsOf(Address(), "vlt_h", pw, "Q_Hostile"), 0) << pw;
  }
  EXPECT_EQ(AdminQuery("SELECT COUNT(*) FROM pg_roles WHERE rolname = 'sa'")[0][0].AsInt(), 1);
}

}  // namespace
}  // namespace velmoran::vltsetup
