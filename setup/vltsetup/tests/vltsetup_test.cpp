// The quarantine set-up's settings, checks and statement builders on a
// machine root of the test's own, without a database server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/passwords/stored_password.h"
#include "lib/quarantine/common/service_keys.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/sqldb/translate.h"
#include "setup/common/helpers.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "setup/vltsetup/sql_text.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::vltsetup {
namespace {

namespace fs = std::filesystem;
using plat::reg::Hive;
using plat::reg::Key;

class VltSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::reg::ResetForTests();
    State() = SetupState{};
    State().progressPauseMs = 0;
    State().silent = true;  // message boxes are not shown
  }
  void TearDown() override { plat::reg::ResetForTests(); }
  Key Create(const std::string& path) {
    Key k;
    EXPECT_EQ(Key::Create(Hive::LocalMachine, path, k), ERROR_SUCCESS);
    return k;
  }
  test::TempRoot m_root;
};

std::vector<uint8_t> Block(const std::string& password) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(EncryptSqlPassword(password, b));
  return b;
}

TEST_F(VltSetup, DatabaseSettingsTakeParametersOverDefaults) {
  struct Case {
    const char* name;
    std::function<void(Key&)> write;  // null: no Parameters key
    const char *server, *instance, *database, *admin, *login, *loginPassword;
    int behavior;
  };
  const Case cases[] = {
      {"no Parameters", nullptr, "(local)", "SQLEXPRESS", "NVMSE_Quarantine", "Mossy5tq", "vltuser", "7rtn#KLP4bvc%ERT", 0},
      {"address without backslash", [](Key& k) { k.SetString("ServerAddress", "SRV"); }, "SRV", "", "NVMSE_Quarantine",
       "Mossy5tq", "vltuser", "7rtn#KLP4bvc%ERT", 0},
      {"address with backslash, database, login",
       [](Key& k) {
         k.SetString("ServerAddress", "SRV\\INST\\X");
         k.SetString("DatabaseName", "QDB");
         k.SetString("UserVltName", "qm");
         k.SetBinary("UserVltPassword", Block("Qm'pw\\1"));
         k.SetBinary("UserPassword", Block("Adm1n\"pw"));
       },
       "SRV", "INST\\X", "QDB", "Adm1n\"pw", "qm", "Qm'pw\\1", 1},
      {"undecipherable blocks give empty passwords",
       [](Key& k) {
         k.SetBinary("UserPassword", {1, 2, 3, 4, 5, 6, 7, 8});
         k.SetBinary("UserVltPassword", std::vector<uint8_t>(300, 7));
       },
       "(local)", "SQLEXPRESS", "NVMSE_Quarantine", "", "vltuser", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plat::reg::ResetForTests();
    Key::DeleteTree(Hive::LocalMachine, vlt::kVltParametersKey);
    if (c.write) {
      Key k = Create(vlt::kVltParametersKey);
      c.write(k);
    }
    GetDatabaseSettings();
    const SqlServerParameters& p = State().sql;
    EXPECT_EQ(p.SqlServerName, c.server);
    EXPECT_EQ(p.SqlServerInstanceName, c.instance);
    EXPECT_EQ(p.SqlDatabaseName, c.database);
    EXPECT_EQ(p.SqlUserName, "sa");
    EXPECT_EQ(p.SqlUserPassword, c.admin);
    EXPECT_EQ(p.SqlVltLoginUserName, c.login);
    EXPECT_EQ(p.SqlVltLoginUserPassword, c.loginPassword);
    EXPECT_EQ(p.DatabaseCreationBehavior, c.behavior);
  }
}

TEST_F(VltSetup, OldStringPasswordsAreWrittenBackEnciphered) {
  Key k = Create(vlt::kVltParametersKey);
  k.SetString("UserPassword", "0ld'Admin");
  k.SetString("UserVltPassword", "0ld\"Vlt$$");
  GetDatabaseSettings();
  EXPECT_EQ(State().sql.SqlUserPassword, "0ld'Admin");
  EXPECT_EQ(State().sql.SqlVltLoginUserPassword, "0ld\"Vlt$$");
  for (auto [name, plain] : {std::pair{"UserPassword", "0ld'Admin"}, std::pair{"UserVltPassword", "0ld\"Vlt$$"}}) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(k.QueryValue(name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, plat::reg::REG_BINARY);
    std::string back;
    // The quarantine manager's reader.
    ASSERT_TRUE(DecryptPasswordA(data.data(), static_cast<uint32_t>(data.size()), back));
    EXPECT_EQ(back, plain);
  }
}

TEST_F(VltSetup, PasswordBlocksHaveTheStoredFormat) {
  // The bytes of "7rtn#KLP4bvc%ERT" under the default pass phrase.
  const std::vector<uint8_t> block = Block(kDefaultVltLoginPassword);
  std::string hex;
  for (uint8_t b : block) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex, "1de2238c417d7c5522714886b70b0b4d924cbd7ccfbf3225cc4bfa81acc6e5f038c7ead5b39d49d1");
  std::string back;
  ASSERT_TRUE(DecryptPasswordA(block.data(), static_cast<uint32_t>(block.size()), back));
  EXPECT_EQ(back, kDefaultVltLoginPassword);
  EXPECT_FALSE(DecryptSqlPassword(std::vector<uint8_t>(1048, 0).data(), 1048, back));
  EXPECT_EQ(back, "");
}

TEST_F(VltSetup, DirectoriesComeFromTheInstallationRootOrTheIni) {
  const std::string ini = (m_root / "setup.ini").string();
  std::ofstream(ini) << "[Norvane common]\nDestinationPath=C:\\Prog\nProductInformationIni="
                      << (m_root / "product.ini").string() << "\n[VLTSETUP.DLL]\nProductSectionName=P\n";
  std::ofstream(m_root / "product.ini") << "[P]\nTargetDirectory=QM\n";
  ASSERT_EQ(setup::GetTargetDir(ini.c_str(), "P"), 0);
  GetDefaultSettings(ini);
  EXPECT_EQ(State().quarantineDir, "C:\\Prog\\QM\\quarantine");
  EXPECT_EQ(State().logDir, "C:\\Prog\\QM\\log");

  Create(kProductRootKey).SetString(kInstallationRootValue, "C:\\R");
  State().quarantineDir = ".\\q";
  State().logDir.clear();
  GetDefaultSettings(ini);
  EXPECT_EQ(State().quarantineDir, "C:\\R\\Quarantine Manager\\q");
  EXPECT_EQ(State().logDir, "C:\\R\\Quarantine Manager");
}

TEST_F(VltSetup, ManagementModeAndShareFromTheIni) {
  const std::string ini = (m_root / "setup.ini").string();
  for (auto [value, mode] : {std::pair{"0", 0}, std::pair{"5", 1}, std::pair{"1", 1}}) {
    std::ofstream(ini) << "[VLTSETUP.DLL]\nManagementMode=" << value << "\nQuarnDirShareName=QS$\n";
    GetNetworkShareSettings(ini);
    EXPECT_EQ(State().managementMode, mode) << value;
    EXPECT_EQ(State().shareName, "QS$");
    EXPECT_EQ(State().shareDesc, kDefaultShareDesc);
  }
}

TEST_F(VltSetup, MakeFullPath) {
  struct Case {
    const char *source, *base, *expected;
  };
  const Case cases[] = {
      {"..\\log", "C:\\A\\B", "C:\\A\\log"},
      {"..\\log", "C:\\A\\B\\", "C:\\A\\log"},
      {"..\\log", "C:\\", "C:\\log"},
      {"D:\\x", "C:\\A", "D:\\x"},
      {".\\quarantine", "C:\\A", "C:\\A\\quarantine"},
      {"x\\.\\y", "C:\\A", "x\\.\\y"},
  };
  for (const Case& c : cases) {
    char out[kDirChars] = {};
    ASSERT_TRUE(make_full_path(out, c.source, c.base, sizeof out)) << c.source;
    EXPECT_STREQ(out, c.expected) << c.source << " on " << c.base;
  }
  char out[8];
  EXPECT_FALSE(make_full_path(out, "", "C:\\A", sizeof out));
  EXPECT_FALSE(make_full_path(out, "x", "C:", sizeof out));
  EXPECT_FALSE(make_full_path(out, "x", "C:\\A", 0));
}

TEST_F(VltSetup, PasswordRules) {
  Create("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName").SetString("ComputerName", "Host7A");
  struct Case {
    const char* password;
    bool strong;
  };
  const Case cases[] = {
      {"aB3def", true},          {"aB3de", false},          {"abcdefgh", false},      {"abc123", false},
      {"aBcDeF", false},         {"abc!23", true},          {"PassWord", false},      {"Password1x", true},
      {"ADMINISTRATOR", false},  {"SysAdmin", false},       {"Host7A", false},        {"host7A", true},
      {"ROOT", false},           {"Root7!", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckSqlPasswordComplexity(c.password), c.strong) << c.password;
  // The set-up runs as root in the tests: the user name is refused in any case.
  ASSERT_EQ(geteuid(), 0u);
  EXPECT_FALSE(CheckSqlPasswordComplexity("rOOt"));
  EXPECT_TRUE(CheckSqlPasswordSymbolsCorrectness(""));
  EXPECT_TRUE(CheckSqlPasswordSymbolsCorrectness("a'b\\c$$"));
  EXPECT_FALSE(CheckSqlPasswordSymbolsCorrectness("a\"b"));
}

TEST_F(VltSetup, NewInstanceNames) {
  State().sql.SqlInstallMode = 0;
  const std::pair<const char*, bool> cases[] = {
      {"a", true},     {"_a", true},           {"ABCDEFGHIJKLMNOP", true}, {"ABCDEFGHIJKLMNOPQ", false},
      {"1abc", false}, {"my instance", false}, {"", false},
  };
  for (auto [name, ok] : cases) {
    State().sql.SqlServerInstanceName = name;
    EXPECT_EQ(ValidateMsdeInstanceName(), ok) << name;
  }
  State().sql.SqlInstallMode = 1;
  State().sql.SqlServerInstanceName = "1 bad";
  EXPECT_TRUE(ValidateMsdeInstanceName());
}

TEST_F(VltSetup, DataAccessVersion) {
  const std::pair<const char*, int> cases[] = {
      {"2.80", 1}, {"2.80.1022.3", 1}, {"2.79", -1}, {"2.8", -1}, {"10.0", 1}, {"1.99", -1}, {nullptr, -1},
  };
  for (auto [version, cmp] : cases) {
    Key::DeleteTree(Hive::LocalMachine, kDataAccessKey);
    if (version != nullptr) Create(kDataAccessKey).SetString(kDataAccessVersionValue, version);
    EXPECT_EQ(InstalledMdacVersionCmp(2, 80), cmp) << (version ? version : "missing");
  }
}

TEST_F(VltSetup, DefaultInstanceLookUpForTheDetailsPage) {
  struct Case {
    const char *server, *instance;
    std::vector<std::string> installed;  // empty: no value
    bool cleared;
  };
  const Case cases[] = {
      {"(local)", "", {"MSSQLSERVER"}, false}, {"(local)", "", {"VLTQ"}, true}, {".", "MSSQLSERVER", {}, true},
      {"SRV", "", {}, false},                  {"(local)", "SQLEXPRESS", {}, false},
  };
  for (const Case& c : cases) {
    Key::DeleteTree(Hive::LocalMachine, kSqlServerKey);
    if (!c.installed.empty()) Create(kSqlServerKey).SetMultiString(kInstalledInstancesValue, c.installed);
    State().sql.SqlServerName = c.server;
    State().sql.SqlServerInstanceName = c.instance;
    CorrectSqlServerNameForWizardPhase();
    EXPECT_EQ(State().sql.SqlServerName.empty(), c.cleared) << c.server << "\\" << c.instance;
  }
  EXPECT_EQ(ComposeSqlServerName("(local)", "mssqlserver"), "(local)");
  EXPECT_EQ(ComposeSqlServerName("(local)", ""), "(local)");
  EXPECT_EQ(ComposeSqlServerName("(local)", "SQLEXPRESS"), "(local)\\SQLEXPRESS");
}

// The media's installer is a script of the test: it records its arguments
// and the password it was given on its standard input, and exits with a
// chosen code.
class Installer : public VltSetup {
 protected:
  void SetUp() override {
    VltSetup::SetUp();
    m_media = m_root / "media";
    fs::create_directories(m_media / "SQLEXPR");
    State().contract.setupMediaPath = m_media.string();
  }
  void Script(const std::string& body) {
    const fs::path p = m_media / "SQLEXPR" / "setup";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (m_root / "args").string() << "\n"
                     << "cat > " << (m_root / "password").string() << "\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string Read(const char* name) {
    std::ifstream in(m_root / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path m_media;
};

TEST_F(Installer, ExitCodesAndThePasswordOnStandardInput) {
  // A process's exit status keeps the low 8 bits of its code: 3010 and
  // 3011 arrive as 194 and 195.
  struct Case {
    int code, result;
    bool reboot;
  };
  const Case cases[] = {{0, 0, false}, {3010 & 0xFF, 0, true}, {3011 & 0xFF, 0, true}, {1, 2, false}};
  for (const Case& c : cases) {
    State().rebootNeeded = 0;
    Script("exit " + std::to_string(c.code));
    EXPECT_EQ(InstallSqlExpress(nullptr, "t", false, "VLTQ", "C:\\P", "C:\\D", "S3cret'\"$$"), c.result) << c.code;
    EXPECT_EQ(State().rebootNeeded != 0, c.reboot) << c.code;
    EXPECT_EQ(Read("password"), "S3cret'\"$$");
    const std::string args = Read("args");
    EXPECT_EQ(args.find("S3cret"), std::string::npos);
    EXPECT_NE(args.find("INSTANCENAME=VLTQ\nADDLOCAL=SQL_Engine\nSECURITYMODE=SQL\nSAUSER=sa\nSAPWDFILE=-\n"),
              std::string::npos);
    EXPECT_NE(args.find("INSTALLSQLDIR=C:\\P\\\nINSTALLSQLDATADIR=C:\\D\\\n/qb\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(plat::RootDir(kLeftPasswordFolder, false)));
  }
}

TEST_F(Installer, CommandLine) {
  State().managementMode = 1;
  EXPECT_EQ(CreateSqlCommandToInstallSqlExperess(true, "", "/f", "C:\\P", "C:\\D"),
            "INSTANCENAME=MSSQLSERVER ADDLOCAL=SQL_Engine SECURITYMODE=SQL SAUSER=sa SAPWDFILE=\"/f\" "
            "INSTALLSQLDIR=\"C:\\P\\\\\" INSTALLSQLDATADIR=\"C:\\D\\\\\" /qn");
  State().managementMode = 0;
  EXPECT_EQ(CreateSqlCommandToInstallSqlExperess(false, "Q", "/f", "C:\\P", "C:\\D"),
            "INSTANCENAME=Q ADDLOCAL=SQL_Engine SECURITYMODE=SQL SAUSER=sa SAPWDFILE=\"/f\" "
            "INSTALLSQLDIR=\"C:\\P\\\\\" INSTALLSQLDATADIR=\"C:\\D\\\\\" DISABLENETWORKPROTOCOLS=0 /qb");
}

TEST_F(Installer, AnInstallerThatDoesNotEndIsStopped) {
  Script("exec sleep 600");
  State().installerWaitSeconds = 1;
  EXPECT_EQ(InstallSqlExpress(nullptr, "t", false, "VLTQ", "C:\\P", "C:\\D", "S3cret"), 2);
  EXPECT_FALSE(fs::exists(plat::RootDir(kLeftPasswordFolder, false)));
}

// A set-up killed while the installer runs leaves the password nowhere
// below the root; what an earlier version left there is removed when the
// set-up starts next.
TEST_F(Installer, ASetUpKilledDuringTheInstallerLeavesNoPassword) {
  const fs::path started = m_root / "installer-started", program = m_media / "SQLEXPR" / "setup";
  test::WriteFileBytes(program, "#!/bin/sh\necho $$ > " + started.string() + "\nexec sleep 600\n");
  fs::permissions(program, fs::perms::owner_all);
  const pid_t setup = fork();
  ASSERT_GE(setup, 0);
  if (setup == 0) _exit(InstallSqlExpress(nullptr, "t", false, "VLTQ", "C:\\P", "C:\\D", "Kill3d!pw"));
  ASSERT_TRUE(test::Eventually([&] { return !test::ReadFileBytes(started).empty(); }));
  kill(setup, SIGKILL);
  waitpid(setup, nullptr, 0);
  for (const auto& e : fs::recursive_directory_iterator(m_root.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::ReadFileBytes(e.path()).find("Kill3d"), std::string::npos) << e.path();
    }
  }
  kill(static_cast<pid_t>(std::stol(test::ReadFileBytes(started))), SIGKILL);  // the installer goes on otherwise

  const fs::path left = plat::RootDir(kLeftPasswordFolder) / "sapwd.Ab12Cd";
  test::WriteFileBytes(left, "Old3r!pw");
  test::WriteFileBytes(m_root / "named", "kept");
  fs::create_symlink(m_root / "named", plat::RootDir(kLeftPasswordFolder) / "sapwd.link");
  RemoveLeftPasswordFiles();
  EXPECT_FALSE(fs::exists(plat::RootDir(kLeftPasswordFolder, false)));
  EXPECT_EQ(test::ReadFileBytes(m_root / "named"), "kept") << "a link is removed, not what it names";
}

TEST(SqlText, NamesAndStatements) {
  const std::pair<std::string, bool> names[] = {
      {"NVMSE_Quarantine", true}, {"_q1", true},  {"q\"; DROP DATABASE postgres; --", false},
      {"..\\..\\x", false},       {"a'b", false}, {std::string(200, 'a'), false},
      {std::string(63, 'a'), true}, {"1q", false}, {"", false}, {"q-1", false}, {"LIKE", false}, {"user", false},
      {"Users", true},
  };
  for (const auto& [name, valid] : names) EXPECT_EQ(IsValidSqlName(name), valid) << name;
  EXPECT_TRUE(IsValidLoginName("vlt_user1"));
  EXPECT_FALSE(IsValidLoginName("VltUser"));  // the role would be made as vltuser
  EXPECT_FALSE(IsValidLoginName("select"));
  EXPECT_EQ(CreateDatabaseStatement("NVMSE_Quarantine"), "CREATE DATABASE \"nvmse_quarantine\" COLLATE Latin1_General_CI_AS");
  std::string s;
  ASSERT_TRUE(CreateLoginStatement("vltuser", "a'b\"c\\d$$e", s));
  EXPECT_EQ(s, "CREATE ROLE \"vltuser\" WITH LOGIN PASSWORD 'a''b\"c\\d$$e'");
  EXPECT_FALSE(CreateLoginStatement("vltuser", std::string("a\0b", 3), s));
  const std::string table = SetupMessagesTableStatement();
  EXPECT_EQ(table.find("CommitToken"), std::string::npos);
  EXPECT_NE(table.find("SsAttemptNumber tinyint NOT NULL CONSTRAINT DF_Messages_SsSubmitAttemptNumber DEFAULT(0),"
                       "CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))"),
            std::string::npos);
  for (plat::sqldb::Backend b : {plat::sqldb::Backend::SQLite, plat::sqldb::Backend::PostgreSQL}) {
    for (const std::string& st : {CreateDatabaseStatement("q"), DropDatabaseStatement(b, "q"), table, s,
                                  DatabaseOwnerStatement("q", "vltuser"), TableOwnerStatement("vltuser"),
                                  RoleExistsStatement("vltuser")}) {
      const plat::sqldb::Translation t = plat::sqldb::Translate(st, plat::sqldb::Dialect{b, true});
      EXPECT_TRUE(t.error.empty()) << st << ": " << t.error;
      EXPECT_FALSE(t.batch && b == plat::sqldb::Backend::SQLite) << st;
    }
  }
}

}  // namespace
}  // namespace velmoran::vltsetup
