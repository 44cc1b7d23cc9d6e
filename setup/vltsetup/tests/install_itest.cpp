// The quarantine set-up's install and removal: the service parameters (the
// server address forms, a product version that cannot be registered and
// the post-install that reports it), the account step's fall-backs to
// LocalSystem, the agent connection of the settings, the removal's agent
// stop and its bounded wait for the service, the uninstaller's look-up of
// the rollback file, and round trips through the set-up engine that leave
// the machine root as it was apart from what the removal keeps on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/database/vlt_database.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/accounts/access_lists.h"
#include "setup/accounts/agent_link.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/install.h"
#include "setup/vltsetup/plugin.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "setup/vltsetup/tests/engine_run.h"
#include "setup/vltsetup/uninstall.h"
#include "standins/setup-engine/nvisu/nvisu.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/machine_listing.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::vltsetup {
namespace {

namespace fs = std::filesystem;
namespace reg = plat::reg;
namespace sec = plat::sec;
namespace svc = plat::svc;

constexpr char kTarget[] = "C:\\Prog\\QM\\";
constexpr char kEntryKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\UnInstall\\Norvane Quarantine Manager";

std::string ServiceAccountOf(const std::string& service) {
  svc::ServiceConfig c;
  return svc::QueryServiceConfig(service, c) == ERROR_SUCCESS ? c.serviceStartName : std::string("(none)");
}

DWORD StateOf(const std::string& service) {
  svc::SERVICE_STATUS s;
  return svc::QueryServiceStatus(service, s) == ERROR_SUCCESS ? s.currentState : 0;
}

size_t AccessEntries(const std::string& windowsPath) {
  std::vector<sec::AccessEntry> list;
  sec::GetAccessList(sec::ObjectKind::File, setup::DirectoryObject(windowsPath), list);
  return list.size();
}

// The sandbox, with account creation refused or the service database
// locked by another set-up once the agent's service is configured, as a
// case asks.
struct TestAccounts : setup::AccountDirectory {
  bool refuseAccounts = false;
  bool lockAtAgentStep = false;
  int rightsGiven = 0;
  svc::ServiceDatabaseLock otherSetUp;

  LONG AddUser(const std::string& server, const sec::Account& user, std::string_view password) override {
    return refuseAccounts ? ERROR_ACCESS_DENIED : AccountDirectory::AddUser(server, user, password);
  }
  LONG AddRight(const std::string& server, const std::string& sid, const std::string& right) override {
    ++rightsGiven;
    return AccountDirectory::AddRight(server, sid, right);
  }
  // After the three rights, the next look-up of the account is the agent
  // step's: it fails, and the service database stays locked.
  LONG LookupSid(const std::string& name, std::string& sid) override {
    if (lockAtAgentStep && rightsGiven == 3 && name.rfind(setup::kAccountPrefix, 0) == 0) {
      otherSetUp.Lock("another set-up");
      return ERROR_NONE_MAPPED;
    }
    return AccountDirectory::LookupSid(name, sid);
  }
};

// The plug-in's state after verification, on the test's own root; the
// service program is a script that registers by ending with 0.
void Verified() {
  reg::ResetForTests();
  State() = SetupState{};
  SetupState& st = State();
  st.silent = true;
  st.contract.productVersion = "1.0";
  st.contract.productRegKey = "Quillet\\Norvane\\Quarantine Manager";
  st.contract.unInstDll = "libvltsetup.so";
  st.provider = "SQLNCLI";
  const fs::path ini = plat::RootDir("setup") / "setup.ini", product = plat::RootDir("setup") / "product.ini";
  std::ofstream(ini) << "[Norvane common]\nDestinationPath=C:\\Prog\nProductInformationIni=" << product.string()
                     << "\n";
  std::ofstream(product) << "[P]\nTargetDirectory=QM\n";
  ASSERT_EQ(setup::GetTargetDir(ini.c_str(), "P"), 0);
  const fs::path program = plat::MapPath(std::string(kTarget) + setup::kVltProgram);
  fs::create_directories(program.parent_path());
  test::WriteFileBytes(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  st.rollbackFile = std::string(kTarget) + "rollback.log";
  st.quarantineDir = std::string(kTarget) + "quarantine";
  st.logDir = std::string(kTarget) + "log";
  UseOwnStrings();
}

class InstallFlow : public ::testing::Test {
 protected:
  void SetUp() override { Verified(); }
  void TearDown() override {
    UseAccountDirectory(nullptr);
    UseProcessSource(nullptr);
    reg::ResetForTests();
  }
  test::TempRoot m_root;
};

TEST_F(InstallFlow, ParametersAndAVersionThatCannotBeRegistered) {
  SetupState& st = State();
  st.sql.SqlUserPassword = "Adm'n\"1";
  st.sql.SqlVltLoginUserPassword = "V$$lt\\2";
  for (auto [instance, address] : {std::pair{"MSSQLSERVER", "(local)"}, std::pair{"", "(local)"},
                                   std::pair{"SQLEXPRESS", "(local)\\SQLEXPRESS"}}) {
    st.sql.SqlServerInstanceName = instance;
    ASSERT_EQ(UpdateRegistry(), 0) << setup::LastErrorText();
    reg::Key k;
    ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, vlt::kVltParametersKey, k), ERROR_SUCCESS);
    std::string value;
    ASSERT_EQ(k.GetString(vlt::kServerAddressValue, value), ERROR_SUCCESS);
    EXPECT_EQ(value, address) << instance;
  }
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, vlt::kVltParametersKey, k), ERROR_SUCCESS);
  for (auto [name, plain] :
       {std::pair{kAdminPasswordValue, "Adm'n\"1"}, std::pair{vlt::kUserPasswordValue, "V$$lt\\2"}}) {
    DWORD type = 0;
    std::vector<uint8_t> data;
    ASSERT_EQ(k.QueryValue(name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, reg::REG_BINARY) << name;
    std::string back;
    ASSERT_TRUE(DecryptSqlPassword(data.data(), data.size(), back));
    EXPECT_EQ(back, plain);
  }
  for (auto [name, expected] :
       {std::pair{kAdminNameValue, "sa"}, std::pair{vlt::kUserNameValue, "vltuser"},
        std::pair{vlt::kDatabaseNameValue, "NVMSE_Quarantine"}, std::pair{vlt::kSqlProviderValue, "SQLNCLI"}}) {
    std::string value;
    EXPECT_EQ(k.GetString(name, value), ERROR_SUCCESS) << name;
    EXPECT_EQ(value, expected);
  }

  // A version that cannot be registered leaves the Parameters untouched;
  // the post-install does not report success over it.
  ASSERT_EQ(reg::Key::DeleteTree(reg::Hive::LocalMachine, vlt::kVltParametersKey), ERROR_SUCCESS);
  st.contract.productRegKey = std::string(300, 'k');
  EXPECT_EQ(UpdateRegistry(), 1);
  EXPECT_STREQ(setup::LastErrorText(), "The product version cannot be registered.");
  EXPECT_EQ(reg::Key::Open(reg::Hive::LocalMachine, vlt::kVltParametersKey, k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PostInstall(), setup::NVWSSAPI_FAILED);
  EXPECT_NE(std::string(setup::LastErrorText()).find("parameters cannot be written"), std::string::npos);
}

// A rollback file the installer support library refuses (here: a folder in
// its place) fails the install and the post-install before anything is
// made: the removal could not undo it.
TEST_F(InstallFlow, ARefusedRollbackLogFailsTheInstallBeforeAnyChange) {
  svc::ServiceConfig agent;
  agent.binaryPathName = "/bin/true";
  ASSERT_EQ(svc::CreateService(setup::kAgentServiceName, agent), ERROR_SUCCESS);
  fs::create_directories(plat::MapPath(State().rollbackFile));
  plat::WindowsDirectory();  // where the installer support library traces
  const std::string before = test::MachineListing();
  EXPECT_EQ(Install(), setup::NVWSSAPI_FAILED);
  EXPECT_STREQ(setup::LastErrorText(), "The rollback file cannot be opened.");
  EXPECT_EQ(PostInstall(), setup::NVWSSAPI_FAILED);
  EXPECT_STREQ(setup::LastErrorText(), "The rollback file cannot be opened.");
  EXPECT_EQ(test::MachineListing(), before) << "nothing was made";
}

TEST_F(InstallFlow, TheAccountStepFallsBackToLocalSystem) {
  struct Case {
    const char* name;
    int useLS;
    bool refuseAccounts, agentService, lockAtAgentStep;
    int32_t result;
    bool underAccount;         // the quarantine manager runs under NVUSR_<computer>
    size_t quarantineEntries;  // of the quarantine folder's list
  };
  const Case cases[] = {
      {"the account and the agent's service access", 0, false, true, false, 0, true, 5},
      {"UseLS 1: no account, the four groups", 1, false, true, false, 0, false, 4},
      {"the account cannot be created", 0, true, true, false, 0, false, 4},
      {"no agent's service to configure: back to LocalSystem", 0, false, false, false, 0, false, 5},
      {"and the way back fails too", 0, false, true, true, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    Verified();
    TestAccounts accounts;
    accounts.refuseAccounts = c.refuseAccounts;
    accounts.lockAtAgentStep = c.lockAtAgentStep;
    UseAccountDirectory(&accounts);
    if (c.agentService) {
      svc::ServiceConfig agent;
      agent.binaryPathName = "/bin/true";
      ASSERT_EQ(svc::CreateService(setup::kAgentServiceName, agent), ERROR_SUCCESS);
    }
    State().contract.useLS = c.useLS;
    int32_t result;
    if (c.lockAtAgentStep) {
      plat::TestClock clock;
      result = test::Drive<int32_t>(clock, [] { return Install(); }).first;
    } else {
      result = Install();
    }
    accounts.otherSetUp.Unlock();
    EXPECT_EQ(result, c.result) << setup::LastErrorText();
    const std::string account = ServiceAccountOf(vlt::kVltServiceName);
    if (c.underAccount) {
      EXPECT_EQ(account.rfind(std::string(".\\") + setup::kAccountPrefix, 0), 0u) << account;
      std::vector<sec::AccessEntry> list;
      sec::GetAccessList(sec::ObjectKind::Service, setup::kAgentServiceName, list);
      std::string sid;
      ASSERT_EQ(sec::LookupAccountName(account.substr(2), sid), ERROR_SUCCESS);
      ASSERT_GE(setup::FindSIDInACL(list, sid), 0);
      EXPECT_EQ(list[static_cast<size_t>(setup::FindSIDInACL(list, sid))].mask, setup::kAgentServiceAccess);
    } else if (c.result == 0) {
      EXPECT_EQ(account, setup::kLocalSystemAccount);
      EXPECT_EQ(State().contract.useLS, 1);
    }
    EXPECT_EQ(AccessEntries(State().quarantineDir), c.quarantineEntries);
  }
}

TEST_F(InstallFlow, TheSettingsReadTheDirectoriesThroughTheAgent) {
  const std::string ini = (plat::RootDir("setup") / "setup.ini").string();
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kAgentKey, k), ERROR_SUCCESS);
  k.SetString("CurrentVersion", "5.1");
  // No agent to connect to: the directories come from the set-up INI.
  State().quarantineDir.clear();
  State().logDir.clear();
  GetDefaultSettings(ini);
  EXPECT_EQ(State().quarantineDir, "C:\\Prog\\QM\\quarantine");

  test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(test::Set(oid::kQuarantineStoragePath, "D:\\Quarantine", true));
  ASSERT_TRUE(test::Set(oid::kQuarantineLogDirectory, ".\\qlog", true));
  k.SetString(kInstallationRootValue, "");
  reg::Key root;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kProductRootKey, root), ERROR_SUCCESS);
  root.SetString(kInstallationRootValue, "C:\\R");
  GetDefaultSettings(ini);
  EXPECT_EQ(State().quarantineDir, "D:\\Quarantine");
  EXPECT_EQ(State().logDir, "C:\\R\\Quarantine Manager\\qlog");
  EXPECT_EQ(StateOf(setup::kAgentServiceName), svc::SERVICE_RUNNING) << "a running agent stays running";
  agent.Stop();
}

TEST_F(InstallFlow, TheRemovalStopsARunningAgentAroundTheReplay) {
  test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "nvma running" : "nvma not running");
    ASSERT_EQ(NVISU_StartUninstallLogging(State().rollbackFile.c_str(), "libvltsetup.so"), 0);
    ASSERT_EQ(NVISU_StopUninstallLogging(), 0);
    setup::ProcessSource processes{[](std::vector<pid_t>& ids) { return ids = {4242}, true; },
                                   [running](pid_t, std::string& name) {
                                     name = running ? setup::kAgentProcessName : "nvmax";
                                     return true;
                                   }};
    UseProcessSource(&processes);
    svc::ServiceStatusProcess before, after;
    ASSERT_EQ(svc::QueryServiceStatusEx(setup::kAgentServiceName, before), ERROR_SUCCESS);
    EXPECT_EQ(UnInstall(nullptr, State().rollbackFile.c_str()), setup::NVWSSAPI_OK) << setup::LastErrorText();
    ASSERT_TRUE(agent.WaitState(svc::SERVICE_RUNNING));
    ASSERT_EQ(svc::QueryServiceStatusEx(setup::kAgentServiceName, after), ERROR_SUCCESS);
    EXPECT_EQ(before.processId != after.processId, running) << "stopped and started again only when it runs";
  }
  agent.Stop();
}

TEST_F(InstallFlow, AServiceThatNeverStopsFailsAfterTheBound) {
  svc::ServiceConfig c;
  c.binaryPathName = std::string(NEVER_STOPPING_SERVICE) + " --never-stop";
  ASSERT_EQ(svc::CreateService(vlt::kVltServiceName, c), ERROR_SUCCESS);
  ASSERT_EQ(svc::StartService(vlt::kVltServiceName), ERROR_SUCCESS);
  ASSERT_TRUE(test::Eventually([] { return StateOf(vlt::kVltServiceName) == svc::SERVICE_RUNNING; }));
  reg::Key product;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kInstallationKey, product), ERROR_SUCCESS);
  product.SetDword(kServiceStopWaitValue, 3000);
  plat::TestClock clock;
  auto [result, advanced] = test::Drive<int32_t>(clock, [] { return PreUnInstall(nullptr, nullptr); });
  EXPECT_EQ(result, setup::NVWSSAPI_FAILED);
  EXPECT_STREQ(setup::LastErrorText(),
               "The quarantine manager service cannot be stopped, or its state cannot be read.");
  EXPECT_GE(advanced, 3000u);
  svc::ServiceStatusProcess s;
  if (svc::QueryServiceStatusEx(vlt::kVltServiceName, s) == ERROR_SUCCESS && s.processId != 0)
    kill(static_cast<pid_t>(s.processId), SIGKILL);
}

TEST_F(InstallFlow, ARunningServiceIsStoppedBeforeTheInstall) {
  fs::create_directories(m_root / "install/lang");
  fs::copy_file(VLTSETUP_CATALOGUE, m_root / "install/lang/vltsetup.eng.txt");
  ASSERT_TRUE(initLangSupport());
  ASSERT_TRUE(setUserLanguageByName(kLanguageModuleName, "eng"));
  // Running and answering the stop; then a process that never reports
  // that it runs (start pending), which takes no stop.
  struct Case {
    std::string program;
    DWORD state;
    int32_t result;
  };
  for (const Case& k : {Case{NEVER_STOPPING_SERVICE, svc::SERVICE_RUNNING, setup::NVWSSAPI_OK},
                        Case{"/bin/sleep 60", svc::SERVICE_START_PENDING, setup::NVWSSAPI_FAILED}}) {
    const std::string& program = k.program;
    const int32_t result = k.result;
    SCOPED_TRACE(program);
    svc::DeleteService(vlt::kVltServiceName);
    svc::ServiceConfig c;
    c.binaryPathName = program;
    ASSERT_EQ(svc::CreateService(vlt::kVltServiceName, c), ERROR_SUCCESS);
    ASSERT_EQ(svc::StartService(vlt::kVltServiceName), ERROR_SUCCESS);
    ASSERT_TRUE(test::Eventually([&] { return StateOf(vlt::kVltServiceName) == k.state; }));
    EXPECT_EQ(RemoveConflicts(), result);
    if (result != setup::NVWSSAPI_OK) {
      EXPECT_STREQ(setup::LastErrorText(),
                   "The quarantine manager service cannot be stopped, or its state cannot be read.");
    }
    svc::ServiceStatusProcess s;
    if (svc::QueryServiceStatusEx(vlt::kVltServiceName, s) == ERROR_SUCCESS && s.processId != 0)
      kill(static_cast<pid_t>(s.processId), SIGKILL);
  }
  termLangSupport();
}

TEST_F(InstallFlow, TheUninstallerFindsTheRollbackFileThroughTheEntry) {
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kEntryKey, k), ERROR_SUCCESS);
  k.SetString("RollbackFileName", "rollback.log");
  k.SetString("UninstallString", "uninst.exe C:\\Prog\\QM\\uninst.ini");
  EXPECT_EQ(UninstInitialize(nullptr), -1);
  EXPECT_EQ(UninstUnInitialize(nullptr), -1);
  EXPECT_STREQ(setup::LastErrorText(), "The rollback file name cannot be determined.");
}

// ---- round trips through the set-up engine ----

// The lines of `a` that `b` lacks.
std::vector<std::string> Missing(const std::string& a, const std::string& b) {
  std::multiset<std::string> other;
  std::istringstream in(b);
  for (std::string line; std::getline(in, line);) other.insert(line);
  std::vector<std::string> out;
  std::istringstream mine(a);
  for (std::string line; std::getline(mine, line);) {
    auto it = other.find(line);
    if (it == other.end())
      out.push_back(line);
    else
      other.erase(it);
  }
  return out;
}

bool Mentions(const std::vector<std::string>& lines, const std::string& what) {
  for (const auto& l : lines)
    if (l.find(what) != std::string::npos) return true;
  return false;
}

class RoundTrip : public ::testing::Test {
 protected:
  // What the engine and the media leave before the plug-in runs: the
  // program in the target directory, the product's registration and its
  // uninstall entry; the agent runs.
  void SetUp() override {
    reg::ResetForTests();
    fs::create_directories(m_root / "install/lang");
    fs::copy_file(VLTSETUP_CATALOGUE, m_root / "install/lang/vltsetup.eng.txt");
    const fs::path target = plat::MapPath(m_target);
    fs::create_directories(target);
    fs::copy_file(VLT_PROGRAM, target / setup::kVltProgram);
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kInstallationKey, k), ERROR_SUCCESS);
    k.SetString(kInstallationDirectoryValue, m_target);
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kProductRootKey, k), ERROR_SUCCESS);
    k.SetString(kInstallationRootValue, "C:\\Program Files\\Norvane");
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kEntryKey, k), ERROR_SUCCESS);
    k.SetString("DisplayName", vlt::kVltServiceName);
    k.SetString("UninstallString", "uninst.exe -f\"" + m_target + "\\uninst.ini\"");
    k.SetString("RollbackFileName", "rollback.log");
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, kAgentKey, k), ERROR_SUCCESS);
    k.SetString("CurrentVersion", "5.1");
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\DataAccess", k), ERROR_SUCCESS);
    k.SetString("FullInstallVer", "2.81");
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    reg::ResetForTests();
  }
  void TearDown() override {
    m_agent.Stop();
    reg::ResetForTests();
  }
  test::EngineRun Install(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--silent",
                                     "--set",
                                     "libvltsetup.so/ManagementMode=0",
                                     "--product-set",
                                     "Product/TargetDirectory=Quarantine Manager",
                                     "--product-set",
                                     "Product/ProductRegKey=Quillet\\Norvane\\Quarantine Manager"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::RunEngine("install", args);
  }
  // The listing of the root, the agent's store given by the quarantine
  // variables it holds; the engine's own folder is left out.
  static std::string Listing() {
    std::string listing = test::MachineListing({"nvma", "setup"});
    for (const char* oid :
         {oid::kQuarantineStoragePath, oid::kQuarantineStoragePathCopy, oid::kQuarantineLogDirectory}) {
      char value[setup::kMaxPath] = {};
      listing += std::string("policy ") + oid + " " +
                 (setup::GetOidString(nullptr, oid, value, sizeof value) ? value : "-") + "\n";
    }
    return listing;
  }

  // Installs with each list of engine options in turn (the last one runs
  // to PlugInInstall at least, and to the end when `complete`), runs
  // `between`, and uninstalls; the difference of the root must be what is
  // named here or by `alsoNamed`.
  void RoundTripOf(const std::vector<std::vector<std::string>>& installs, bool complete,
                   const std::function<void()>& between = {},
                   const std::function<bool(const std::string&)>& alsoNamed = {}) {
    const std::string before = Listing();
    test::EngineRun install;
    for (const auto& extra : installs) install = Install(extra);
    ASSERT_NE(install.out.find("PlugInInstall -> 0\n"), std::string::npos) << install.out;
    ASSERT_EQ(install.out.find("PlugInPostInstall ->") != std::string::npos, complete) << install.out;
    std::string computer;
    ASSERT_EQ(plat::host::GetComputerName(computer, 64), ERROR_SUCCESS);
    const std::string account = ServiceAccountOf(vlt::kVltServiceName);
    EXPECT_EQ(account,
              std::string(".\\") + setup::kAccountPrefix + computer.substr(0, setup::kMaxAccountNameChars - 6));
    std::string sid;
    ASSERT_EQ(sec::LookupAccountName(account.substr(2), sid), ERROR_SUCCESS);
    if (between) between();

    const test::EngineRun uninstall = test::RunEngine("uninstall", {});
    ASSERT_EQ(uninstall.rc, 0) << uninstall.out;
    std::vector<std::string> gone, added;
    // The program takes its own registration back after the removal ends.
    EXPECT_TRUE(test::Eventually(
        [&] {
          const std::string after = Listing();
          gone = Missing(before, after);
          added = Missing(after, before);
          return !Mentions(added, "{");
        },
        std::chrono::seconds(90)));
    const std::string targetList = plat::MapPath(m_target).string();
    for (const auto& line : added) {
      const bool named = line.find(kDefaultShareName) != std::string::npos ||  // the share
                         (complete && line.rfind("policy ", 0) == 0) ||        // the three policy variables
                         line == "folder c/Windows" ||                         // the set-up logs' folder
                         line == "key hive3\\AppID" ||
                         line == "key hive3\\CLSID" ||  // left by the program's registration
                         // The installation folder keeps the groups' list; the engine's
                         // removal of its own files takes the folder.
                         ((line.rfind("ace ", 0) == 0 && line.find(targetList + " ") != std::string::npos) ||
                          line == "protected 0 " + targetList) ||
                         (alsoNamed && alsoNamed(line));
      EXPECT_TRUE(named) << line;
    }
    EXPECT_EQ(Mentions(added, "policy "), complete);
    EXPECT_FALSE(Mentions(added, "account ")) << "the account is deleted";
    EXPECT_FALSE(Mentions(added, sid + " ")) << "and its entries removed";
    for (const auto& line : gone)
      EXPECT_TRUE(line.find("UnInstall\\Norvane Quarantine Manager") != std::string::npos ||  // the engine's entry
                  (complete && line.rfind("policy ", 0) == 0))
          << line;
    const std::string logs = test::ReadFileBytes(plat::WindowsDirectory() / "vltsetup.log") +
                             test::ReadFileBytes(plat::WindowsDirectory() / kUninstallLogName) +
                             test::ReadFileBytes(plat::WindowsDirectory() / "nvisu.log");
    EXPECT_NE(logs.find("Rollback file closed"), std::string::npos);
    for (const char* secret : {kDefaultSqlUserPassword, kDefaultVltLoginPassword})
      EXPECT_EQ(logs.find(secret), std::string::npos) << "no password in the logs";
  }

  // The quarantine and log folders outside the installation (C:\Data):
  // the install's options, a file in each, and the listing's lines of the
  // folders, their files and the groups' entries on them.
  static std::vector<std::string> DataFolders() {
    return {"--set", "libvltsetup.so/QuarantineDir=C:\\Data\\Quarantine", "--set",
            "libvltsetup.so/LoggingDir=C:\\Data\\Logs"};
  }
  static void FillDataFolders() {
    test::WriteFileBytes(plat::MapPath("C:\\Data\\Quarantine\\item.eml"), "quarantined");
    test::WriteFileBytes(plat::MapPath("C:\\Data\\Logs\\vlt.log"), "logged");
  }
  static bool DataFoldersLine(const std::string& line) {
    const std::string data = plat::MapPath("C:\\Data").string();
    return line.rfind("folder c/Data", 0) == 0 || line.rfind("file c/Data/", 0) == 0 ||
           ((line.rfind("ace ", 0) == 0 || line.rfind("protected ", 0) == 0) && line.find(data) != std::string::npos);
  }

  test::TempRoot m_root;
  test::AgentService m_agent;
  const std::string m_target = "C:\\Program Files\\Norvane\\Quarantine Manager";
};

TEST_F(RoundTrip, InstallThenUninstall) { RoundTripOf({{}}, true); }

TEST_F(RoundTrip, AnInstallKilledAfterPlugInInstallThenUninstall) {
  RoundTripOf({{"--kill-after", "PlugInInstall"}}, false);
}

// An installation made before the set-up recorded its account and folders
// in the rollback file: the removal takes the account the service runs
// under, which the installation made, and its entries on the folders the
// policy names (here outside the installation; they stay, with what they
// hold).
TEST_F(RoundTrip, AnInstallationWithoutTheRecordOfItsAccountAndFoldersThenUninstall) {
  RoundTripOf(
      {DataFolders()}, true,
      [this] {
        const fs::path rollback = plat::MapPath(m_target + "\\rollback.log");
        std::istringstream in(test::ReadFileBytes(rollback));
        std::string older;
        for (std::string line; std::getline(in, line);) {
          bool recorded = false;
          for (const char* record : {kInstalledAccountRecord, kQuarantineDirRecord, kLogDirRecord})
            recorded |= line.rfind(std::string("custom\t") + record + "\t", 0) == 0;
          if (!recorded) older += line + "\n";
        }
        ASSERT_NE(older.size(), test::ReadFileBytes(rollback).size()) << "the records were not found";
        test::WriteFileBytes(rollback, older);
        FillDataFolders();
      },
      DataFoldersLine);
}

// A second install over a finished one completes. The service's log-on
// account is then set to a person's account: that account survives the
// removal, the installation's own goes. The quarantine and log folders lie
// outside the installation and hold files: they stay with what they hold,
// without the account's entries.
TEST_F(RoundTrip, ASecondInstallThenAPersonsLogOnAccountAndFoldersOutsideTheInstallation) {
  ASSERT_EQ(sec::AddAccount(sec::Account{"alice", "", 0, "a person", ""}, "Al1ce!pw"), ERROR_SUCCESS);
  RoundTripOf(
      {DataFolders(), DataFolders()}, true,
      [] {
        ASSERT_EQ(svc::ChangeServiceLogon(vlt::kVltServiceName, ".\\alice", "Al1ce!pw"), ERROR_SUCCESS);
        FillDataFolders();
      },
      DataFoldersLine);
  sec::Account alice;
  EXPECT_EQ(sec::GetAccount("alice", alice), ERROR_SUCCESS) << "the person's account is kept";
  EXPECT_EQ(test::ReadFileBytes(plat::MapPath("C:\\Data\\Quarantine\\item.eml")), "quarantined");
  EXPECT_EQ(test::ReadFileBytes(plat::MapPath("C:\\Data\\Logs\\vlt.log")), "logged");
}

// The set-up killed while the instance installer runs leaves the
// administrator's password nowhere below the root; a password file that an
// earlier version left is removed by the next run. That one is cut short
// after PlugInInstall, and a third completes over it.
TEST_F(RoundTrip, InstallsKilledInTheInstanceInstallerAndAfterPlugInInstallThenAComplete) {
  const fs::path installer = m_root / "setup/media/SQLEXPR/setup", started = m_root / "installer.pid";
  fs::create_directories(installer.parent_path());
  test::WriteFileBytes(installer, "#!/bin/sh\necho $$ > " + started.string() + "\nexec sleep 600\n");
  fs::permissions(installer, fs::perms::owner_all);
  plat::proc::SpawnOptions o;
  o.argv = {SETUP_ENGINE_BINARY, "install", VLTSETUP_MODULE, "--set", "libvltsetup.so/ProgressPauseMs=0"};
  o.setEnv = {{"VELMORAN_DIALOG_ANSWERS",
               "next,next+1055,next+1062=C:\\SQLProg&+1063=C:\\SQLData&+1065=Kill3d!pw&+1064=Kill3d!pw,next,"
               "cancel,cancel"}};
  // The transcript (it shows the typed answers) lies outside the root.
  const std::string transcript = m_root.path().string() + "-killed-setup.out";
  o.stdoutPath = transcript;
  plat::proc::Process setup;
  ASSERT_EQ(plat::proc::Process::Spawn(o, setup), ERROR_SUCCESS);
  struct KillOnExit {
    plat::proc::Process& p;
    ~KillOnExit() {
      p.Kill();
      p.Wait(INFINITE);
    }
  } killOnExit{setup};
  ASSERT_TRUE(test::Eventually([&] { return !test::ReadFileBytes(started).empty(); }, std::chrono::seconds(60)))
      << test::ReadFileBytes(transcript);
  setup.Kill();
  setup.Wait(INFINITE);
  for (const auto& e : fs::recursive_directory_iterator(m_root.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::ReadFileBytes(e.path()).find("Kill3d"), std::string::npos) << "the password in " << e.path();
    }
  }
  kill(static_cast<pid_t>(std::stol(test::ReadFileBytes(started))), SIGKILL);
  fs::remove(transcript);

  const fs::path left = plat::RootDir(kLeftPasswordFolder) / "sapwd.k1LLed";
  test::WriteFileBytes(left, "Old3r!pw");
  RoundTripOf({{"--kill-after", "PlugInInstall"}, {}}, true);
  EXPECT_FALSE(fs::exists(left)) << "the next run removed it";
}

}  // namespace
}  // namespace velmoran::vltsetup
