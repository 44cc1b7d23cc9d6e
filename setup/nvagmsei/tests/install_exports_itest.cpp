// The install exports: the store's dependants stopped only when there are
// two or more, a protection service that never stops (message 24, nothing
// installed after it), and the files copied into the common directory (an
// empty list, a missing file after which the uninstall customisation is
// still written).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "foundation/text/lang.h"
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
#include "setup/nvagmsei/tests/process_search_lock.h"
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
  test::ProcessSearchLock m_processSearchLock;  // first member: held for the whole test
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
    if (dependants == 2) EXPECT_EQ(ServiceState("DEP2"), svc::SERVICE_STOPPED);
    Ini(kInstallExportsSection, "DisableStartAgentService", "1");
    EXPECT_EQ(PostInstallRestart(State().setupIni.c_str()), NVWSSAPI_REBOOT_NEEDED);
    EXPECT_EQ(ServiceState(vsapi::kServiceName), svc::SERVICE_RUNNING);
    EXPECT_TRUE(test::Eventually([] { return ServiceState("DEP1") == svc::SERVICE_RUNNING; }));
    if (dependants == 2) EXPECT_EQ(ServiceState("DEP2"), svc::SERVICE_RUNNING);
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
  fs::create_directories(plat::MapPath(target));
  fs::create_directories(plat::MapPath(CommonDir()));
  test::WriteFileBytes(plat::MapPath(target + "MSEXAGNT.DPF"), "# default policy\n");
  Ini(kInstallExportsSection, "CopyToCommon", "");
  Ini(kInstallExportsSection, "CreateShortcuts", "0");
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

}  // namespace
}  // namespace velmoran::setup
