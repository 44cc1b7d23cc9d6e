// The agent set-up's settings: the scan-server list, the defaults of a new
// installation, an update and an upgrade, what reaches the policy (the
// first primary server only, the cleared hot-fix table, the scheduled tasks
// carried over), and the notification address found in the directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/policy/product_oids.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "setup/common/helpers.h"
#include "setup/nvagmsei/agent_settings.h"
#include "setup/nvagmsei/policy_tables.h"
#include "standins/agent/nvma_types.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/slapd/slapd.h"
#include "tests/support/temp_root.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;
namespace fs = std::filesystem;

constexpr char kSection[] = "NVAVAGEI.DLL";
constexpr char kTarget[] = "C:\\Prog\\Norvane\\Velmoran\\";

TEST(PxsList, ItemsPortsAndSeparators) {
  int32_t count = -1;
  auto list = parse_pxs_list("a:2000 b", kDefaultPxsPort, &count);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(list[0].address, "a");
  EXPECT_EQ(list[0].port, 2000);
  EXPECT_STREQ(list[1].address, "b");
  EXPECT_EQ(list[1].port, kDefaultPxsPort);

  list = parse_pxs_list("x:", kDefaultPxsPort, &count);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(list[0].address, "x");
  EXPECT_EQ(list[0].port, 0) << "an item ending in a colon";

  list = parse_pxs_list(";;c:x,\td ,", kDefaultPxsPort, &count);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(list[0].port, 0) << "a port that is no number";
  EXPECT_STREQ(list[1].address, "d");

  count = 7;
  EXPECT_EQ(parse_pxs_list(" ,;", kDefaultPxsPort, &count), nullptr);
  EXPECT_EQ(count, 7) << "separators only leave the count";
  EXPECT_EQ(parse_pxs_list("", kDefaultPxsPort, &count), nullptr);
  EXPECT_EQ(count, 0);

  // Only the first 259 characters take part.
  std::string text(255, 'h');
  text += " abcdef";
  list = parse_pxs_list(text.c_str(), kDefaultPxsPort, &count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(list[1].address, "abc");
}

class AgentSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ResetStateForTests();
    ResetFoundAddressesForTests();
    State().settingsSection = kSection;
    State().productVersion = "8.10";
    State().productBuild = "123";
    m_ini = (m_root.path() / "setup.ini").string();
    const std::string productIni = "C:\\Setup\\product.ini";
    fs::create_directories(plat::MapPath("C:\\Setup"));
    ASSERT_TRUE(plat::ini::WriteString(plat::MapPath(productIni).string(), "NVAGMSE", "TargetDirectory",
                                       "Norvane\\Velmoran"));
    Ini("Norvane common", "DestinationPath", "C:\\Prog");
    Ini("Norvane common", "ProductInformationIni", productIni);
    ASSERT_EQ(GetTargetDir(m_ini.c_str(), "NVAGMSE"), 0);
    ASSERT_STREQ(TargetDir(), kTarget);
    // No directory: the address lookups find nothing.
    test::UseDirectoryServer("ldap://127.0.0.1:1/", 2);
  }
  void TearDown() override {
    ResetFoundAddressesForTests();
    reg::ResetForTests();
  }
  void Ini(const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(plat::ini::WriteString(m_ini, section, key, value));
  }
  static void ProductKey(const char* key, const char* version) {
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, key, k), ERROR_SUCCESS);
    k.SetString("CurrentVersion", version);
  }
  test::TempRoot m_root;
  std::string m_ini;
};

TEST_F(AgentSettingsTest, NewInstallationTakesTheIniAndItsDefaults) {
  Ini(kSection, "NotificationEmailAddress", "av@corp.test");
  Ini(kSection, "ScanTimeout", "90");
  ASSERT_EQ(SetDefaultValues(m_ini.c_str()), 1);
  const AgentState& st = State();
  EXPECT_EQ(st.host.installType, itNew);
  EXPECT_STREQ(st.notificationAddress, "av@corp.test");
  EXPECT_STREQ(st.workingDirectory, "C:\\Prog\\Norvane\\Velmoran\\temp");
  ASSERT_EQ(st.primary.count, 1);
  EXPECT_STREQ(st.primary.servers[0].address, "127.0.0.1");
  EXPECT_EQ(st.primary.servers[0].port, kDefaultPxsPort);
  EXPECT_EQ(st.backup.count, 0);
  EXPECT_EQ(st.scan.scanTimeout, 90);
  EXPECT_EQ(st.scan.openRetryDelay, 7500);
  EXPECT_EQ(st.scan.proactiveScanning, 1);
  EXPECT_TRUE(st.defaultsLoaded);

  struct Case {
    const char *tempDir, *expected;
  } cases[] = {{"..\\work", "C:\\Prog\\Norvane\\work"}, {"D:\\tmp", "D:\\tmp"}};
  for (const Case& c : cases) {
    Ini(kSection, "TempDir", c.tempDir);
    SetDefaultValues(m_ini.c_str());
    EXPECT_STREQ(State().workingDirectory, c.expected) << c.tempDir;
  }
  Ini(kSection, "PrimaryServerPool", " ,;");
  SetDefaultValues(m_ini.c_str());
  EXPECT_EQ(State().primary.count, 0) << "no server in the list";
}

class AgentPolicyTest : public AgentSettingsTest {
 protected:
  void SetUp() override {
    AgentSettingsTest::SetUp();
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    // What the default policy file gives a new installation.
    ASSERT_TRUE(test::Set(oid::kTalmireAddress, "127.0.0.1", true));
    ASSERT_TRUE(test::Set(oid::kTalmirePort, "18971"));
  }
  void TearDown() override {
    m_agent.Stop();
    AgentSettingsTest::TearDown();
  }
  // The rows of a table as nvmactl lists them.
  static std::string Table(const char* oid) { return test::Get(oid); }
  // Packs the policy's scheduled tasks as verification does.
  static std::vector<uint8_t> Pack() {
    ZovConnection c = nullptr;
    EXPECT_EQ(ZovInitialize(&c, nullptr), 0);
    std::vector<uint8_t> package;
    EXPECT_TRUE(PackScheduledTasks(c, package));
    ZovUninitialize(c);
    return package;
  }
  bool Import(const std::string& text) { return test::Import(m_root.path().string(), text); }
  test::AgentService m_agent;
};

TEST_F(AgentPolicyTest, UpdateReadsThePolicyAndUpgradeOnlyTheServer) {
  ASSERT_TRUE(test::Set(oid::kNotificationSenderAddress, "old@corp.test", true));
  ASSERT_TRUE(test::Set(oid::kSCIPWorkingDirectory, "..\\w", true));
  ASSERT_TRUE(test::Set(oid::kTalmireAddress, "scan1", true));
  ASSERT_TRUE(test::Set(oid::kTalmirePort, "2001"));
  Ini(kSection, "NotificationEmailAddress", "ini@corp.test");
  Ini(kSection, "PrimaryServerPool", "a:1 b:2");

  ProductKey(kProductKey, "8.10");
  SetDefaultValues(m_ini.c_str());
  const AgentState& st = State();
  EXPECT_EQ(st.host.installType, itUpdate);
  EXPECT_STREQ(st.notificationAddress, "old@corp.test");
  EXPECT_STREQ(st.workingDirectory, "C:\\Prog\\Norvane\\w");
  ASSERT_EQ(st.primary.count, 1) << "the policy's server replaces the pool";
  EXPECT_STREQ(st.primary.servers[0].address, "scan1");
  EXPECT_EQ(st.primary.servers[0].port, 2001);

  ASSERT_EQ(reg::Key::DeleteTree(reg::Hive::LocalMachine, kProductKey), ERROR_SUCCESS);
  ProductKey(kOldAgentKey, "7.0.1");
  SetDefaultValues(m_ini.c_str());
  EXPECT_EQ(st.host.installType, itUpgrade);
  EXPECT_STREQ(st.notificationAddress, "ini@corp.test");
  EXPECT_STREQ(st.workingDirectory, "C:\\Prog\\Norvane\\Velmoran\\temp");
  ASSERT_EQ(st.primary.count, 1);
  EXPECT_STREQ(st.primary.servers[0].address, "scan1");
}

TEST_F(AgentPolicyTest, SaveWritesTheSettingsTheFirstServerAndClearsHotFixes) {
  ASSERT_TRUE(Import(std::string(oid::kHotfixStatisticsTable) + " = table\n| \"HF1\", 1\n| \"HF2\", 2\n"));
  Ini(kSection, "NotificationEmailAddress", "av@corp.test");
  Ini(kSection, "PrimaryServerPool", "a:2000 b");
  SetDefaultValues(m_ini.c_str());
  ASSERT_TRUE(SaveSettingsToPolicy());
  EXPECT_EQ(test::Get(oid::kInstallationDirectory), std::string(kTarget));
  EXPECT_EQ(test::Get(oid::kProductVersion), "8.10");
  EXPECT_EQ(test::Get(oid::kProductBuild), "123");
  EXPECT_EQ(test::Get(oid::kNotificationSenderAddress), "av@corp.test");
  EXPECT_EQ(test::Get(oid::kSCIPWorkingDirectory), "C:\\Prog\\Norvane\\Velmoran\\temp");
  EXPECT_EQ(test::Get(oid::kTalmireAddress), "a");
  EXPECT_EQ(test::Get(oid::kTalmirePort), "2000");
  EXPECT_EQ(Table(oid::kHotfixStatisticsTable).find("HF"), std::string::npos) << Table(oid::kHotfixStatisticsTable);
  EXPECT_EQ(State().primary.count, 0) << "the lists are freed";

  m_agent.Stop();
  EXPECT_FALSE(SaveSettingsToPolicy()) << "no agent";
}

TEST_F(AgentPolicyTest, ScheduledTasksMigrateWholeOrNotAtAll) {
  const std::string oldTasks = std::string(oid::kScheduledTasksTable) +
                               " = table\n| \"T1\", 1, \"Name 1\", 0\n| \"T2\", 2, \"\", 7\n| \"T3\", 3, \"Name 3\", 9\n";
  const std::string defaults = std::string(oid::kScheduledTasksTable) + " = table\n| \"D1\", 5, \"Default\", 1\n";
  ASSERT_TRUE(Import(oldTasks));
  std::vector<uint8_t> package = Pack();
  ASSERT_FALSE(package.empty());
  const std::string oldListing = Table(oid::kScheduledTasksTable);
  ProductKey(kProductKey, "8.10");
  SetDefaultValues(m_ini.c_str());
  State().scheduledTasksPackage = package;

  // Network management mode keeps the new default table.
  ASSERT_TRUE(Import(defaults));
  const std::string defaultListing = Table(oid::kScheduledTasksTable);
  ASSERT_TRUE(test::Set(NVMA_COMM_MODE_OID, "2"));
  ASSERT_TRUE(SaveSettingsToPolicy());
  EXPECT_EQ(Table(oid::kScheduledTasksTable), defaultListing);

  // Stand-alone: every row and cell, the empty one too.
  ASSERT_TRUE(test::Set(NVMA_COMM_MODE_OID, "1"));
  ASSERT_TRUE(SaveSettingsToPolicy());
  EXPECT_EQ(Table(oid::kScheduledTasksTable), oldListing);

  // A row that cannot be copied (the new table types the column
  // differently) leaves the policy's table as it was.
  const std::string otherTypes = std::string(oid::kScheduledTasksTable) + " = table\n| 1, 5, \"Default\", 1\n";
  ASSERT_TRUE(Import(otherTypes));
  const std::string before = Table(oid::kScheduledTasksTable);
  ZovConnection c = nullptr;
  ASSERT_EQ(ZovInitialize(&c, nullptr), 0);
  EXPECT_EQ(MigrateScheduledTasks(c, package), MigrationResult::Failed);
  EXPECT_EQ(MigrateScheduledTasks(c, {}), MigrationResult::EmptyPackage);
  ZovUninitialize(c);
  EXPECT_EQ(Table(oid::kScheduledTasksTable), before);
}

// The organisation's administrator accounts in several states.
constexpr char kAccounts[] = R"(
dn: CN=Administrator,CN=Users,DC=a,DC=corp
objectClass: user
cn: Administrator
sn: Administrator
objectCategory: person
displayName: Administrator
mail: disabled@corp.test
userAccountControl: 514

dn: CN=Postmaster,CN=Users,DC=a,DC=corp
objectClass: user
cn: Postmaster
sn: Postmaster
objectCategory: person
displayName: postmaster
mail: noflags@corp.test

dn: CN=Postmaster2,CN=Users,DC=a,DC=corp
objectClass: user
cn: Postmaster2
sn: Postmaster2
objectCategory: person
displayName: Postmaster
mail: expired@corp.test
userAccountControl: 8389120

dn: CN=Admin3,CN=Users,DC=b,DC=corp
objectClass: user
cn: Admin3
sn: Admin3
objectCategory: person
displayName: administrator
mail: admin@corp.test
userAccountControl: 512

dn: CN=Logon,CN=Users,DC=b,DC=corp
objectClass: user
cn: Logon
sn: Logon
objectCategory: person
sAMAccountName: setupadmin
mail: logon@corp.test
userAccountControl: 2
)";

TEST_F(AgentSettingsTest, AddressesFromTheDirectory) {
  if (!test::SlapdAvailable()) GTEST_SKIP() << "slapd is not installed";
  std::string error;
  auto slapd = test::StartOrganisationSlapd(kAccounts, &error);
  ASSERT_NE(slapd, nullptr) << error;
  test::UseDirectoryServer(slapd->Uri());
  const char* admin = FindAdministratorMailAddress();
  ASSERT_NE(admin, nullptr);
  EXPECT_STREQ(admin, "admin@corp.test") << "disabled, flagless and expired accounts are passed over";

  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, plat::host::kWinlogonKey, k), ERROR_SUCCESS);
  k.SetString(plat::host::kLoggedOnUserValue, "nobody");
  EXPECT_EQ(FindLoggedOnUserMailAddress(), nullptr);
  k.SetString(plat::host::kLoggedOnUserValue, "setupadmin");
  const char* user = FindLoggedOnUserMailAddress();
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, "logon@corp.test") << "the account flags are not examined";

  // The placeholder counts as no address.
  ResetFoundAddressesForTests();
  Ini(kSection, "NotificationEmailAddress", "Administrator@Example.com");
  SetDefaultValues(m_ini.c_str());
  EXPECT_STREQ(State().notificationAddress, "admin@corp.test");
}

}  // namespace
}  // namespace velmoran::setup
