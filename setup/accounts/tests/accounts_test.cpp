// The service account: its name, passwords, creation (with a domain
// controller and a password policy in front of the sandbox), rights, the
// services' log-on accounts, the agent service's access list and removal.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/accounts/access_lists.h"
#include "setup/accounts/service_account.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::setup {
namespace {

namespace sec = plat::sec;
namespace svc = plat::svc;
namespace reg = plat::reg;

// The sandbox with a domain controller, a password policy and failing
// rights in front of it, as a test asks.
struct TestDirectory : AccountDirectory {
  LONG computerError = ERROR_SUCCESS;
  std::string dc;                   // empty: no domain controller
  bool localNotPrimary = false;     // local creation answers 2226
  int refusePasswords = 0;          // that many passwords are too weak
  std::string failRight;            // granting this right fails
  std::vector<std::string> calls;   // "add <server>" / "set <server>"
  std::set<std::string> domainUsers;

  LONG ComputerName(std::string& name) override {
    return computerError != ERROR_SUCCESS ? computerError : AccountDirectory::ComputerName(name);
  }
  LONG GetDcName(std::string& name) override {
    if (dc.empty()) return NERR_DCNotFound;
    name = "\\\\" + dc;
    return ERROR_SUCCESS;
  }
  LONG UserExists(const std::string& server, const std::string& name) override {
    if (server.empty()) return AccountDirectory::UserExists(server, name);
    return domainUsers.count(name) ? ERROR_SUCCESS : sec::NERR_UserNotFound;
  }
  LONG AddUser(const std::string& server, const sec::Account& user, std::string_view password) override {
    calls.push_back("add " + server);
    if (refusePasswords > 0) {
      --refusePasswords;
      return NERR_PasswordTooShort;
    }
    if (server.empty() && localNotPrimary) return NERR_NotPrimary;
    if (!server.empty() && server == dc) domainUsers.insert(user.name);
    // Domain accounts are kept in the sandbox too, so identifiers resolve.
    return sec::AddAccount(user, password);
  }
  LONG SetUserPassword(const std::string& server, const std::string& name, std::string_view password) override {
    calls.push_back("set " + server);
    if (refusePasswords > 0) {
      --refusePasswords;
      return NERR_PasswordTooShort;
    }
    return sec::SetAccountPassword(name, password);
  }
  LONG DeleteUser(const std::string& server, const std::string& name) override {
    domainUsers.erase(name);
    (void)server;
    return sec::DeleteAccount(name);
  }
  LONG AddRight(const std::string& server, const std::string& sid, const std::string& right) override {
    (void)server;
    return right == failRight ? ERROR_ACCESS_DENIED : sec::AddAccountRight(sid, right);
  }
  LONG RemoveRight(const std::string& server, const std::string& sid, const std::string& right) override {
    (void)server;
    return sec::RemoveAccountRight(sid, right);
  }
};

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    SetComputerName("SERVER01");
  }
  void TearDown() override { reg::ResetForTests(); }

  static void SetComputerName(const std::string& name) {
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, plat::host::kComputerNameKey, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString(plat::host::kComputerNameValue, name), ERROR_SUCCESS);
  }
  static void InstallService(const std::string& name, const std::string& account = {}) {
    svc::ServiceConfig c;
    c.binaryPathName = "/bin/true";
    c.serviceStartName = account;
    c.displayName = name;
    ASSERT_EQ(svc::CreateService(name, c), ERROR_SUCCESS);
  }
  static std::vector<std::string> Rights(const std::string& name) {
    std::string sid;
    std::vector<std::string> out;
    if (sec::LookupAccountName(name, sid) == ERROR_SUCCESS) sec::ListAccountRights(sid, out);
    return out;
  }
  static bool InAlphabet(std::string_view p) {
    for (char c : p)
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return p.size() == kPasswordChars;
  }

  test::TempRoot m_root;
  TestDirectory m_dir;
  ServiceAccount m_account{m_dir};
};

TEST_F(AccountTest, AccountNameFromTheComputerName) {
  struct Case {
    std::string computer;
    LONG error;
    bool registryKey;
    std::string account;
    int result;
  } cases[] = {
      {"SERVER01", ERROR_SUCCESS, true, "NVUSR_SERVER01", 1},
      {"ABCDEFGHIJKLMNOPQRST", ERROR_SUCCESS, true, "NVUSR_ABCDEFGHIJKLMN", 1},
      {"\\\\HOST7", ERROR_SUCCESS, true, "NVUSR_HOST7", 1},
      // The workstation call fails: the registry's name, else "LOCAL".
      {"REGHOST", ERROR_ACCESS_DENIED, true, "NVUSR_REGHOST", 1},
      {"", ERROR_ACCESS_DENIED, false, "NVUSR_LOCAL", 0},
  };
  for (const auto& c : cases) {
    reg::Key::DeleteTree(reg::Hive::LocalMachine, plat::host::kComputerNameKey);
    if (c.registryKey) SetComputerName(c.computer);
    m_dir.computerError = c.error;
    ServiceAccount account(m_dir);
    EXPECT_EQ(account.CompileAccountName(), c.result) << c.computer;
    EXPECT_EQ(account.accountName(), c.account) << c.computer;
  }
}

TEST_F(AccountTest, PasswordsComeInBothFormsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    m_account._generateRandomPassword();
    EXPECT_TRUE(InAlphabet(m_account.password())) << m_account.password();
    seen.emplace(m_account.password());
    m_account._generateRandomSafePassword();
    EXPECT_TRUE(InAlphabet(m_account.password()));
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(m_account.password()[kSafePasswordDigitIndex])));
    seen.emplace(m_account.password());
  }
  EXPECT_EQ(seen.size(), 100u) << "each draw is new";
}

TEST_F(AccountTest, CreatesTheAccountWithItsRightsOrOnlyRenewsItsPassword) {
  ASSERT_EQ(m_account.CreateAccount(), 1);
  sec::Account a;
  ASSERT_EQ(sec::GetAccount("NVUSR_SERVER01", a), ERROR_SUCCESS);
  EXPECT_EQ(a.flags, kServiceAccountUserFlags);
  EXPECT_EQ(a.comment, kServiceAccountComment);
  EXPECT_EQ(sec::CheckAccountPassword(a.name, m_account.password()), ERROR_SUCCESS);
  EXPECT_EQ(Rights(a.name),
            (std::vector<std::string>{"SeBatchLogonRight", "SeDenyInteractiveLogonRight", "SeServiceLogonRight"}));
  EXPECT_EQ(m_dir.calls, std::vector<std::string>{"add "});

  // A second install: same identity, a new password, nothing added.
  const std::string first(m_account.password());
  ServiceAccount again(m_dir);
  ASSERT_EQ(again.CreateAccount(), 1);
  sec::Account b;
  ASSERT_EQ(sec::GetAccount("NVUSR_SERVER01", b), ERROR_SUCCESS);
  EXPECT_EQ(b.sid, a.sid);
  EXPECT_NE(std::string(again.password()), first);
  EXPECT_EQ(sec::CheckAccountPassword(b.name, again.password()), ERROR_SUCCESS);
  EXPECT_EQ(m_dir.calls, (std::vector<std::string>{"add ", "set "}));
  std::vector<sec::Account> all;
  sec::ListAccounts(all);
  EXPECT_EQ(all.size(), 1u);
}

TEST_F(AccountTest, APasswordPolicyRefusingTenLeadsToTheSafeForm) {
  m_dir.refusePasswords = 10;
  ASSERT_EQ(m_account.CreateAccount(), 1);
  EXPECT_EQ(m_dir.calls.size(), 11u);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(m_account.password()[kSafePasswordDigitIndex])));
  EXPECT_EQ(sec::CheckAccountPassword("NVUSR_SERVER01", m_account.password()), ERROR_SUCCESS);

  // Twenty refusals: no account and no password change.
  ServiceAccount other(m_dir);
  other.CompileAccountName();
  m_dir.refusePasswords = 20;
  EXPECT_EQ(other.ChangeAccountPassword(), 0);
  EXPECT_EQ(sec::CheckAccountPassword("NVUSR_SERVER01", m_account.password()), ERROR_SUCCESS);
  sec::DeleteAccount("NVUSR_SERVER01");
  m_dir.refusePasswords = 20;
  EXPECT_EQ(other.CreateAccount(), 0);
  sec::Account gone;
  EXPECT_EQ(sec::GetAccount("NVUSR_SERVER01", gone), sec::NERR_UserNotFound);
}

TEST_F(AccountTest, NotPrimaryMovesCreationToTheDomainController) {
  m_dir.localNotPrimary = true;
  m_dir.dc = "PDC01";
  ASSERT_EQ(m_account.CreateAccount(), 1);
  EXPECT_TRUE(m_account.domainMode());
  EXPECT_EQ(m_account.dcName(), "PDC01");
  EXPECT_EQ(m_dir.calls, (std::vector<std::string>{"add ", "add PDC01"}));
  EXPECT_EQ(m_dir.domainUsers.count("NVUSR_SERVER01"), 1u);

  // Without a domain controller the creation fails.
  TestDirectory lonely;
  lonely.localNotPrimary = true;
  ServiceAccount account(lonely);
  sec::DeleteAccount("NVUSR_SERVER01");
  EXPECT_EQ(account.CreateAccount(), 0);
  EXPECT_EQ(lonely.calls.size(), 1u);
}

TEST_F(AccountTest, RightsThatCannotBeGrantedLeaveNoAccount) {
  struct Case {
    const char* failing;
    int result;
  } cases[] = {{"SeServiceLogonRight", 0}, {"SeBatchLogonRight", 0}, {"SeDenyInteractiveLogonRight", 1}};
  for (const auto& c : cases) {
    sec::DeleteAccount("NVUSR_SERVER01");
    m_dir.failRight = c.failing;
    ServiceAccount account(m_dir);
    EXPECT_EQ(account.CreateAccount(), c.result) << c.failing;
    sec::Account a;
    EXPECT_EQ(sec::GetAccount("NVUSR_SERVER01", a), c.result == 1 ? ERROR_SUCCESS : sec::NERR_UserNotFound);
    if (c.result == 0) {
      EXPECT_EQ(sec::DescribeAll().find("right "), std::string::npos) << c.failing << "\n" << sec::DescribeAll();
    } else {
      EXPECT_EQ(Rights("NVUSR_SERVER01"), (std::vector<std::string>{"SeBatchLogonRight", "SeServiceLogonRight"}));
    }
  }
}

TEST_F(AccountTest, ReconfiguresOnlyTheInstalledServicesLogon) {
  test::TraceCapture trace(m_root.path());
  ASSERT_EQ(m_account.CreateAccount(), 1);
  InstallService("Norvane Quarantine Manager");
  InstallService("Norvane Anti-Virus Server Daemon");
  const std::vector<ServiceRow> rows = {
      {"SYSTEM\\CurrentControlSet\\Services\\Norvane Quarantine Manager", "Norvane Quarantine Manager"},
      {"SYSTEM\\CurrentControlSet\\Services\\Norvane Anti-Virus Server Daemon", "Norvane Anti-Virus Server Daemon"},
      {"SYSTEM\\CurrentControlSet\\Services\\Norvane Anti-Virus for Internet Gateways Daemon",
       "Norvane Anti-Virus for Internet Gateways Daemon"},
  };
  ASSERT_EQ(m_account.ReconfigureServices(rows, false), 1);
  for (const char* name : {"Norvane Quarantine Manager", "Norvane Anti-Virus Server Daemon"}) {
    svc::ServiceConfig c;
    ASSERT_EQ(svc::QueryServiceConfig(name, c), ERROR_SUCCESS);
    EXPECT_EQ(c.serviceStartName, ".\\NVUSR_SERVER01");
    EXPECT_EQ(c.displayName, name);
    EXPECT_EQ(c.binaryPathName, "/bin/true");
    EXPECT_EQ(sec::CheckServicePassword(name, m_account.password()), ERROR_SUCCESS);
    EXPECT_EQ(sec::CheckAccountPassword("NVUSR_SERVER01", m_account.password()), ERROR_SUCCESS);
  }
  EXPECT_EQ(svc::OpenService(rows[2].name), ERROR_SERVICE_DOES_NOT_EXIST) << "passed over, not made";
  EXPECT_EQ(trace.Count(std::string(m_account.password())), 0u);
  EXPECT_EQ(trace.Count("ACCOUNT: '.\\NVUSR_SERVER01', PASSWORD: '******'"), 1u) << trace.Text();

  ASSERT_EQ(m_account.ReconfigureServices(rows, true), 1);
  svc::ServiceConfig c;
  ASSERT_EQ(svc::QueryServiceConfig(rows[0].name, c), ERROR_SUCCESS);
  EXPECT_EQ(c.serviceStartName, "LocalSystem");
  EXPECT_EQ(sec::DescribeAll().find("service-password"), std::string::npos);
  EXPECT_EQ(m_account.ReconfigureServices({}, true), 1);
}

TEST_F(AccountTest, ALockedServiceDatabaseFailsAfterFiftyTries) {
  InstallService("Norvane Quarantine Manager");
  svc::ServiceDatabaseLock other;
  ASSERT_EQ(other.Lock("another set-up"), ERROR_SUCCESS);
  plat::TestClock clock;
  auto [result, advanced] = test::Drive<int>(
      clock, [&] { return m_account.ReconfigureServices({{"x", "Norvane Quarantine Manager"}}, true); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(advanced, static_cast<uint64_t>(kLockTries) * kLockRetryMs);
  other.Unlock();
  EXPECT_EQ(m_account.ReconfigureServices({{"x", "Norvane Quarantine Manager"}}, true), 1);
}

TEST_F(AccountTest, TheAgentServiceEntryGoesAfterTheDenyEntries) {
  ASSERT_EQ(m_account.CreateAccount(), 1);
  EXPECT_EQ(m_account.configureNvma(), 0) << "no agent service";
  InstallService(kAgentServiceName);
  std::string sid;
  ASSERT_EQ(sec::LookupAccountName("NVUSR_SERVER01", sid), ERROR_SUCCESS);
  const std::vector<sec::AccessEntry> before = {{"S-1-1-0", 0x10, 0, sec::ACCESS_DENIED_ACE_TYPE},
                                                {"S-1-5-18", 0xF01FF, 0},
                                                {"S-1-5-32-544", 0xF01FF, 0}};
  ASSERT_EQ(sec::SetAccessList(sec::ObjectKind::Service, kAgentServiceName, before, false), 0);
  ASSERT_EQ(m_account.configureNvma(), 1);
  ASSERT_EQ(m_account.configureNvma(), 1) << "each call adds one";
  std::vector<sec::AccessEntry> list;
  ASSERT_EQ(sec::GetAccessList(sec::ObjectKind::Service, kAgentServiceName, list), 0);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].sid, "S-1-1-0");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(list[i].sid, sid);
    EXPECT_EQ(list[i].mask, kAgentServiceAccess);
    EXPECT_EQ(list[i].type, sec::ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(list[i].flags, 0u);
  }
  m_account.revokeNVCUserFromNVMAService("NVUSR_SERVER01");
  ASSERT_EQ(sec::GetAccessList(sec::ObjectKind::Service, kAgentServiceName, list), 0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].sid, "S-1-5-18");
}

TEST_F(AccountTest, TheAccountIsKeptWhileAServiceNamesIt) {
  ASSERT_EQ(m_account.CreateAccount(), 1);
  InstallService(kAgentServiceName);
  ASSERT_EQ(m_account.configureNvma(), 1);
  // Folders below the installation root hold the account's entries.
  const std::string rootName = "C:\\Program Files\\Norvane";
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kProductRootKey, k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(kInstallationRootValue, rootName), ERROR_SUCCESS);
  std::filesystem::create_directories(plat::MapPath(rootName + "\\Quarantine\\Logs"));
  std::string sid;
  ASSERT_EQ(sec::LookupAccountName("NVUSR_SERVER01", sid), ERROR_SUCCESS);
  for (const std::string& d : {rootName, rootName + "\\Quarantine", rootName + "\\Quarantine\\Logs"}) {
    ASSERT_EQ(sec::SetAccessList(sec::ObjectKind::File, DirectoryObject(d),
                                 {{"S-1-5-18", 0x10000000, 3}, {sid, 0xC0010063, 3}}, true),
              0);
  }
  InstallService("Other Product", ".\\nvusr_server01");
  for (const char* account : {"", "LocalSystem", ".\\NVUSR_SERVER01"}) {
    m_account.removeAccountIfUnused(account);
    sec::Account a;
    EXPECT_EQ(sec::GetAccount("NVUSR_SERVER01", a), ERROR_SUCCESS) << account;
  }

  ASSERT_EQ(svc::DeleteService("Other Product"), ERROR_SUCCESS);
  m_account.removeAccountIfUnused(".\\NVUSR_SERVER01");
  sec::Account a;
  EXPECT_EQ(sec::GetAccount("NVUSR_SERVER01", a), sec::NERR_UserNotFound);
  const std::string all = sec::DescribeAll();
  EXPECT_EQ(all.find(sid), std::string::npos) << all;
  EXPECT_NE(all.find("S-1-5-18"), std::string::npos) << all;
}

}  // namespace
}  // namespace velmoran::setup
