// The install exports: the store's dependants stopped only when there are
// two or more, a protection service that never stops (message 24, nothing
// installed after it), and the files copied into the common directory (an
// empty list, a missing file after which the uninstall customisation is
// still written), the copies of a Small Business Server, and a start whose
// log-on fails (message 23 answered No, then Yes).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "foundation/text/lang.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/install_exports.h"
#include "setup/nvagmsei/service_steps.h"
#include "standins/dialogs/dialogs.h"
#include "standins/exchange/infostore/vsapi.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;
namespace svc = plat::svc;
namespace fs = std::filesystem;

constexpr char kInstallExportsSection[] = "NVAVAGEI.DLL";

DWORD ServiceState(const std::string& name) {
  svc::SERVICE_STATUS s;
  return svc::QueryServiceStatus(name, s) == ERROR_SUCCESS ? s.currentState : 0;
}

class InstallExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ResetStateForTests();
    fs::create_directories(m_root / "install/lang");
    fs::copy_file(NVAGMSEI_TEXTS, m_root / "install/lang/nvagmsei.eng.txt");
    ASSERT_TRUE(initLangSupport());
    ASSERT_TRUE(setUserLanguageByName("NVAGMSEI", "eng"));
    AgentState& st = State();
    st.silent = true;
    st.caption = "Norvane";
    st.setupIni = (m_root.path() / "setup.ini").string();
    st.settingsSection = kInstallExportsSection;
    st.productIni = "C:\\Setup\\product.ini";
    st.productSection = "NVAGMSE";
    st.uninstDll = "libnvagmsei.so";
    st.setupLanguage = "eng";
    fs::create_directories(plat::MapPath("C:\\Setup"));
    Product("TargetDirectory", "Norvane\\Velmoran");
    Product("RollbackFileName", "rollback.log");
    Product("ProductRegKey", "Quillet\\Norvane\\Velmoran");
    Product("ProductVersion", "8.10");
    Ini("Norvane common", "DestinationPath", "C:\\Prog");
    Ini("Norvane common", "ProductInformationIni", st.productIni);
    ASSERT_EQ(GetTargetDir(st.setupIni.c_str(), "NVAGMSE"), 0);
    snprintf(st.workingDirectory, kMaxPath, "%stemp", TargetDir());
  }
  void TearDown() override {
    unsetenv("VELMORAN_BOX_ANSWERS");
    unsetenv("ProgramW6432");
    dlg::ResetForTests();
    for (const char* name : {vsapi::kServiceName, "DEP1", "DEP2", kProtectionServiceName}) {
      svc::ServiceStatusProcess s;
      if (svc::QueryServiceStatusEx(name, s) == ERROR_SUCCESS && s.processId != 0)
        kill(static_cast<pid_t>(s.processId), SIGKILL);
    }
    termLangSupport();
    reg::ResetForTests();
  }
  void Ini(const char* section, const char* key, const std::string& value) {
    ASSERT_TRUE(plat::ini::WriteString(State().setupIni, section, key, value));
  }
  void Product(const char* key, const std::string& value) {
    ASSERT_TRUE(plat::ini::WriteString(plat::MapPath("C:\\Setup\\product.ini").string(), "NVAGMSE", key, value));
  }
  static void RunService(const std::string& name, const std::string& arguments,
                         const std::vector<std::string>& dependsOn = {}) {
    svc::ServiceConfig c;
    c.binaryPathName = std::string(NVAGMSEI_TEST_STORE) + " " + arguments;
    c.dependencies = dependsOn;
    c.displayName = name + " display";
    ASSERT_EQ(svc::CreateService(name, c), ERROR_SUCCESS);
    ASSERT_EQ(svc::StartService(name), ERROR_SUCCESS);
    ASSERT_TRUE(test::Eventually([&] { return ServiceState(name) == svc::SERVICE_RUNNING; }));
  }
  // The state verification leaves for an update with the store running.
  static void Verified() {
    AgentState& st = State();
    st.host.installType = itUpdate;
    st.restartStore = 1;
    st.storeState = svc::SERVICE_RUNNING;
    ASSERT_EQ(GetServiceContext(vsapi::kServiceName, &st.storeContext), 0u);
  }
  // What an install needs besides the files a test adds to the target.
  void Installable() {
    fs::create_directories(plat::MapPath(TargetDir()));
    fs::create_directories(plat::MapPath(CommonDir()));
    test::WriteFileBytes(plat::MapPath(std::string(TargetDir()) + "MSEXAGNT.DPF"), "# default policy\n");
    Ini(kInstallExportsSection, "CopyToCommon", "");
    Ini(kInstallExportsSection, "CreateShortcuts", "0");
  }
  test::TempRoot m_root;
};

TEST_F(InstallExportsTest, DependantsStopAndStartOnlyWhenTwoOrMore) {
  SetTransportAgentScript([](const char*, bool, bool, bool) { return 1; });
  for (size_t dependants : {1u, 2u}) {
    RunService(vsapi::kServiceName, "");
    RunService("DEP1", "", {vsapi::kServiceName});
    if (dependants == 2) RunService("DEP2", "", {vsapi::kServiceName});
    Verified();
    ASSERT_EQ(RemoveConflicts(nullptr), NVWSSAPI_OK) << LastErrorText();
    EXPECT_EQ(ServiceState(vsapi::kServiceName), svc::SERVICE_STOPPED);
    EXPECT_EQ(ServiceState("DEP1"), dependants == 2 ? svc::SERVICE_STOPPED : svc::SERVICE_RUNNING) << dependants;
    if (dependants == 2) {
      EXPECT_EQ(ServiceState("DEP2"), svc::SERVICE_STOPPED);
    }
    Ini(kInstallExportsSection, "DisableStartAgentService", "1");
    EXPECT_EQ(PostInstallRestart(State().setupIni.c_str()), NVWSSAPI_REBOOT_NEEDED);
    EXPECT_EQ(ServiceState(vsapi::kServiceName), svc::SERVICE_RUNNING);
    EXPECT_TRUE(test::Eventually([] { return ServiceState("DEP1") == svc::SERVICE_RUNNING; }));
    if (dependants == 2) {
      EXPECT_EQ(ServiceState("DEP2"), svc::SERVICE_RUNNING);
    }
    EXPECT_EQ(State().storeContext, nullptr) << "freed";
    for (const char* name : {"DEP2", "DEP1", vsapi::kServiceName}) {
      svc::SERVICE_STATUS s;
      svc::ControlService(name, svc::SERVICE_CONTROL_STOP, s);
      test::Eventually([&] { return ServiceState(name) != svc::SERVICE_RUNNING; });
      svc::DeleteService(name);
    }
  }
}

TEST_F(InstallExportsTest, AProtectionServiceThatNeverStopsFailsWithMessage24) {
  bool scriptRan = false;
  SetTransportAgentScript([&](const char*, bool, bool, bool) { return scriptRan = true, 1; });
  RunService(kProtectionServiceName, "--never-stop");
  AgentState& st = State();
  st.host.installType = itUpdate;
  st.stopAgentService = 1;
  st.pendingPolls = 2;
  plat::TestClock clock;
  auto [result, advanced] = test::Drive<int32_t>(clock, [] { return RemoveConflicts(nullptr); });
  EXPECT_EQ(result, NVWSSAPI_FAILED);
  EXPECT_STREQ(LastErrorText(), "The service Norvane Velmoran Daemon cannot be stopped.");
  EXPECT_FALSE(scriptRan) << "nothing after the stop runs";
}

TEST_F(InstallExportsTest, CopyToCommonEmptyOrWithAMissingFile) {
  const std::string target = TargetDir();
  Installable();
  EXPECT_EQ(Install(nullptr), NVWSSAPI_OK) << LastErrorText();
  svc::ServiceConfig c;
  EXPECT_EQ(svc::QueryServiceConfig(kProtectionServiceName, c), ERROR_SUCCESS);

  reg::Key::DeleteTree(reg::Hive::LocalMachine, std::string(kUninstallKey) + "\\NVAGMSE");
  Ini(kInstallExportsSection, "CopyToCommon", "present.ini,missing.ini");
  test::WriteFileBytes(plat::MapPath(target + "present.ini"), "x");
  EXPECT_EQ(Install(nullptr), NVWSSAPI_FAILED);
  EXPECT_STREQ(LastErrorText(), "The file missing.ini cannot be copied.");
  EXPECT_TRUE(fs::exists(plat::MapPath(std::string(CommonDir()) + "present.ini")));
  reg::Key k;
  std::string icon;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, std::string(kUninstallKey) + "\\NVAGMSE", k), ERROR_SUCCESS);
  EXPECT_EQ(k.GetString("DisplayIcon", icon), ERROR_SUCCESS) << "the customisation is written after the failure";
}

// A rollback file the installer support library refuses (here: a folder in
// its place) fails both exports before anything is made.
TEST_F(InstallExportsTest, ARefusedRollbackLogFailsTheInstallBeforeAnyChange) {
  Installable();
  fs::create_directories(plat::MapPath(std::string(TargetDir()) + "rollback.log"));
  EXPECT_EQ(Install(nullptr), NVWSSAPI_FAILED);
  EXPECT_STREQ(LastErrorText(), "The rollback file cannot be opened.");
  svc::ServiceConfig c;
  EXPECT_NE(svc::QueryServiceConfig(kProtectionServiceName, c), ERROR_SUCCESS) << "no service installed";
  EXPECT_FALSE(fs::exists(plat::MapPath(std::string(CommonDir()) + kDefaultPolicyFile)));
  reg::Key k;
  EXPECT_NE(reg::Key::Open(reg::Hive::LocalMachine, std::string(kUninstallKey) + "\\NVAGMSE", k), ERROR_SUCCESS);
  Product("ProductBuild", "123");
  bool scriptRan = false;
  SetTransportAgentScript([&](const char*, bool, bool, bool) { return scriptRan = true, 1; });
  EXPECT_EQ(PostInstall(), NVWSSAPI_FAILED);
  EXPECT_STREQ(LastErrorText(), "The rollback file cannot be opened.");
  EXPECT_FALSE(scriptRan);
}

TEST_F(InstallExportsTest, SmallBusinessServerCopiesOnlyThere) {
  Installable();
  test::WriteFileBytes(plat::MapPath(std::string(TargetDir()) + "NVAVMSE.xml"), "<extension/>");
  setenv("ProgramW6432", "C:\\Program Files", 1);
  const fs::path sbs = plat::MapPath("C:\\Program Files\\Windows Small Business Server");
  fs::create_directories(sbs / "Data/SHExtensions");
  fs::create_directories(sbs / "Bin");
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, plat::host::kWindowsVersionKey, k), ERROR_SUCCESS);
  k.SetDword("CurrentMajorVersionNumber", 6);
  for (DWORD suite : {DWORD{0}, plat::host::kSuiteSmallBusiness}) {
    k.SetDword("SuiteMask", suite);
    // nvsecplg.dll is missing from the target: only traced.
    EXPECT_EQ(Install(nullptr), NVWSSAPI_OK) << LastErrorText();
    EXPECT_EQ(fs::exists(sbs / "Data/SHExtensions/NVAVMSE.xml"), suite != 0) << suite;
    EXPECT_FALSE(fs::exists(sbs / "Bin/nvsecplg.dll"));
  }
}

TEST_F(InstallExportsTest, ALogonFailureAsksWhetherToEndTheInstallation) {
  svc::ServiceConfig config;
  config.binaryPathName = NVAGMSEI_TEST_STORE;
  ASSERT_EQ(svc::CreateService(kProtectionServiceName, config), ERROR_SUCCESS);
  reg::Key k;
  ASSERT_EQ(reg::Key::Open(reg::Hive::LocalMachine, std::string(svc::kServicesKey) + "\\" + kProtectionServiceName, k),
            ERROR_SUCCESS);
  k.SetDword(svc::kLogonFailsValue, 1);
  State().silent = false;
  const struct {
    const char* answer;
    int32_t result;
  } cases[] = {{"no", NVWSSAPI_PROCEED_WO_REBOOT}, {"yes", NVWSSAPI_FAILED}};
  for (const auto& c : cases) {
    setenv("VELMORAN_BOX_ANSWERS", c.answer, 1);
    dlg::ResetForTests();
    plat::TestClock clock;
    auto [result, advanced] =
        test::Drive<int32_t>(clock, [] { return PostInstallRestart(State().setupIni.c_str()); });
    EXPECT_EQ(result, c.result) << c.answer;
    auto shown = dlg::ShownMessages();
    ASSERT_EQ(shown.size(), 1u) << c.answer;
    EXPECT_NE(shown[0].find("cannot log on"), std::string::npos) << shown[0];
  }
  EXPECT_STREQ(LastErrorText(), "The service Norvane Velmoran Daemon cannot be started.");
  EXPECT_EQ(ServiceState(kProtectionServiceName), svc::SERVICE_STOPPED);
}

}  // namespace
}  // namespace velmoran::setup
