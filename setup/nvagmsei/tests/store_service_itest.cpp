// The store registration and service steps: the VirusScan values (golden),
// their removal, the release of the scanner library by a store that
// reloads, one that never does and a stopped one, the service installed and
// reconfigured, stops and starts with their bounds, and the on-demand
// scanner program that fits the Exchange version.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <string>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/common/helpers.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/service_steps.h"
#include "setup/nvagmsei/store_registration.h"
#include "standins/exchange/infostore/vsapi.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::setup {
namespace {

namespace reg = plat::reg;
namespace svc = plat::svc;
namespace fs = std::filesystem;

DWORD ServiceState(const char* name) {
  svc::SERVICE_STATUS s;
  return svc::QueryServiceStatus(name, s) == ERROR_SUCCESS ? s.currentState : 0;
}

class StoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetForTests();
    ResetStateForTests();
    m_ini = (m_root.path() / "setup.ini").string();
    fs::create_directories(plat::MapPath("C:\\Setup"));
    ASSERT_TRUE(plat::ini::WriteString(plat::MapPath("C:\\Setup\\product.ini").string(), "NVAGMSE",
                                       "TargetDirectory", "Norvane\\Velmoran"));
    ASSERT_TRUE(plat::ini::WriteString(m_ini, "Norvane common", "DestinationPath", "C:\\Prog"));
    ASSERT_TRUE(plat::ini::WriteString(m_ini, "Norvane common", "ProductInformationIni", "C:\\Setup\\product.ini"));
    ASSERT_EQ(GetTargetDir(m_ini.c_str(), "NVAGMSE"), 0);
    State().productVersion = "8.10";
    State().productBuild = "123";
  }
  void TearDown() override {
    for (const char* name : {vsapi::kServiceName, "NVTEST"}) {
      svc::ServiceStatusProcess s;
      if (svc::QueryServiceStatusEx(name, s) == ERROR_SUCCESS && s.processId != 0)
        kill(static_cast<pid_t>(s.processId), SIGKILL);
    }
    reg::ResetForTests();
  }
  // The store as a service record running the test store program.
  void InstallStore(const std::string& arguments, const char* name = vsapi::kServiceName) {
    svc::ServiceConfig c;
    c.binaryPathName = std::string(NVAGMSEI_TEST_STORE) + " " + arguments;
    ASSERT_EQ(svc::CreateService(name, c), ERROR_SUCCESS);
  }
  void StartStore(const char* name = vsapi::kServiceName) {
    ASSERT_EQ(svc::StartService(name), ERROR_SUCCESS);
    ASSERT_TRUE(test::Eventually([&] { return ServiceState(name) == svc::SERVICE_RUNNING; }));
  }
  static std::string Values(const char* path) {
    reg::Key k;
    if (reg::Key::Open(reg::Hive::LocalMachine, path, k) != ERROR_SUCCESS) return "<no key>";
    std::string out, name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; k.EnumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
      std::string text;
      DWORD number = 0;
      if (type == 4 && k.GetDword(name, number) == ERROR_SUCCESS)
        text = std::to_string(number);
      else
        k.GetString(name, text);
      out += name + "=" + text + "\n";
    }
    return out;
  }
  static void SetScanState(DWORD enabled, DWORD reloadNow) {
    reg::Key k;
    ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, vsapi::kVirusScanKey, k), ERROR_SUCCESS);
    k.SetDword("Enabled", enabled);
    k.SetDword("ReloadNow", reloadNow);
  }
  test::TempRoot m_root;
  std::string m_ini;
};

TEST_F(StoreServiceTest, VirusScanValuesGolden) {
  EXPECT_EQ(VirusScanVersion("8.10", "123"), (8u << 27) | (10u << 20) | (123u << 13));
  EXPECT_EQ(VirusScanVersion("32.1", "0"), 1u << 20) << "a major of 32 keeps its low five bits";
  EXPECT_EQ(VirusScanVersion("8", nullptr), 8u << 27);

  EXPECT_EQ(CreateVirusScanRegistryValues(), 1);
  EXPECT_EQ(Values(vsapi::kVirusScanKey), "<no key>") << "no store: nothing written";

  InstallStore("");
  State().scan.scanTimeout = 90;
  EXPECT_EQ(CreateVirusScanRegistryValues(), 1);
  EXPECT_EQ(Values(vsapi::kVirusScanKey),
            "BackgroundScanning=0\n"
            "OnAccessScanningRollingLowerAgeLimit=3600\n"
            "ScanTimeout=90\n"
            "BackgroundScanningLowerAgeLimit=0\n"
            "BackgroundScanningAttachmentMessagesOnly=0\n"
            "BackgroundScanningOnlyUnscanned=0\n"
            "Library=C:\\Prog\\Norvane\\Velmoran\\nvavsapi.dll\n"
            "OpenRetryDelay=7500\n"
            "SendRetries=5\n"
            "SendRetryInterval=60000\n"
            "Parameters=\n"
            "Vendor=NORVANE\n"
            "Version=1085235200\n"
            "ProactiveScanning=1\n"
            "ScanPlainText=1\n"
            "ScanRTF=1\n"
            "EnableScanDeletion=0\n"
            "Enabled=0\n"
            "ReloadNow=0\n");
  EXPECT_EQ(Values(kProductKey), "AutoVersionChange=1\nTransportAgentInstState=0\n");
  EXPECT_EQ(Values(kTransportAvKey), "Enabled=0\n");

  // Removal: the listed values, then the keys with what is left in them.
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, std::string(vsapi::kVirusScanKey) + "\\Settings", k),
            ERROR_SUCCESS);
  k.SetString("ServerPool", "a");
  k.SetString("Unlisted", "b");
  DeleteVirusScanRegistryValues();
  EXPECT_EQ(Values(vsapi::kVirusScanKey), "<no key>");
  EXPECT_EQ(Values(kTransportAvKey), "<no key>");
  EXPECT_NE(Values(vsapi::kServiceKey), "<no key>") << "the store's own record stays";

  // A VirusScan key with another sub-key keeps the key, without the values.
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, std::string(vsapi::kVirusScanKey) + "\\Other", k),
            ERROR_SUCCESS);
  SetScanState(1, 0);
  reg::Key::Create(reg::Hive::LocalMachine, vsapi::kVirusScanKey, k);
  k.SetString("Unlisted", "c");
  DeleteVirusScanRegistryValues();
  EXPECT_EQ(Values(vsapi::kVirusScanKey), "Unlisted=c\n");
}

TEST_F(StoreServiceTest, ReleaseWaitsForTheStoreBoundedByItsPasses) {
  ReleaseVirusScanningDll(nullptr);  // nothing registered
  InstallStore("--reload");
  reg::Key k;
  ASSERT_EQ(reg::Key::Create(reg::Hive::LocalMachine, vsapi::kVirusScanKey, k), ERROR_SUCCESS);
  ReleaseVirusScanningDll(nullptr);
  EXPECT_EQ(Values(vsapi::kVirusScanKey), "") << "values missing: nothing written";

  // A store that reloads: released once ReloadNow is back to 0.
  StartStore();
  SetScanState(1, 0);
  ReleaseVirusScanningDll(nullptr);
  EXPECT_EQ(Values(vsapi::kVirusScanKey), "Enabled=0\nReloadNow=0\n");

  // A store that never reloads: 40 passes on the platform clock.
  svc::SERVICE_STATUS s;
  ASSERT_EQ(svc::ControlService(vsapi::kServiceName, svc::SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(test::Eventually([] { return ServiceState(vsapi::kServiceName) == svc::SERVICE_STOPPED; }));
  ASSERT_EQ(svc::DeleteService(vsapi::kServiceName), ERROR_SUCCESS);
  InstallStore("");
  StartStore();
  SetScanState(1, 0);
  {
    plat::TestClock clock;
    auto [done, advanced] = test::Drive<bool>(clock, [] {
      ReleaseVirusScanningDll(nullptr);
      return true;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(advanced, static_cast<uint64_t>(kReleasePasses) * kReleasePassMs);
  }
  EXPECT_EQ(Values(vsapi::kVirusScanKey), "Enabled=0\nReloadNow=1\n");

  // A stopped store ends the wait after the first pass.
  ASSERT_EQ(svc::ControlService(vsapi::kServiceName, svc::SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(test::Eventually([] { return ServiceState(vsapi::kServiceName) == svc::SERVICE_STOPPED; }));
  SetScanState(1, 0);
  plat::TestClock clock;
  auto [done, advanced] = test::Drive<bool>(clock, [] {
    ReleaseVirusScanningDll(nullptr);
    return true;
  });
  EXPECT_EQ(advanced, static_cast<uint64_t>(kReleasePassMs));
}

TEST_F(StoreServiceTest, StopAndStartWithTheirBounds) {
  EXPECT_EQ(StopServiceIfRunning("NVTEST"), kServiceNotInstalled);
  InstallStore("", "NVTEST");
  EXPECT_EQ(StopServiceIfRunning("NVTEST"), kServiceDone) << "already stopped";
  EXPECT_EQ(StartServiceIfInstalled("NVTEST"), kServiceDone);
  EXPECT_EQ(ServiceState("NVTEST"), svc::SERVICE_RUNNING);
  EXPECT_EQ(StopServiceIfRunning("NVTEST"), kServiceDone);
  EXPECT_EQ(ServiceState("NVTEST"), svc::SERVICE_STOPPED);

  // A service that stays stop pending: the poll's bound, then "not stopped".
  ASSERT_EQ(svc::DeleteService("NVTEST"), ERROR_SUCCESS);
  InstallStore("--never-stop", "NVTEST");
  StartStore("NVTEST");
  State().pendingPolls = 5;
  plat::TestClock clock;
  auto [result, advanced] = test::Drive<int>(clock, [] { return StopServiceIfRunning("NVTEST"); });
  EXPECT_EQ(result, kServiceNotReached);
  EXPECT_EQ(advanced, static_cast<uint64_t>(kServiceTries) * 5 * kServiceRetryMs);
}

TEST_F(StoreServiceTest, ServiceInstalledThenReconfigured) {
  ASSERT_EQ(InstallNVAGMSE(m_ini.c_str(), 0), 0);
  svc::ServiceConfig c;
  ASSERT_EQ(svc::QueryServiceConfig(kProtectionServiceName, c), ERROR_SUCCESS);
  EXPECT_EQ(c.binaryPathName, "\"C:\\Prog\\Norvane\\Velmoran\\nvavmsed.exe\"");
  EXPECT_EQ(c.startType, svc::SERVICE_AUTO_START);
  EXPECT_EQ(c.displayName, kProtectionServiceDisplayName);
  ASSERT_EQ(InstallNVAGMSE(m_ini.c_str(), 1), 0) << "an existing service is reconfigured";
  ASSERT_EQ(svc::QueryServiceConfig(kProtectionServiceName, c), ERROR_SUCCESS);
  EXPECT_EQ(c.startType, svc::SERVICE_DEMAND_START) << "on demand on a cluster node";
}

TEST_F(StoreServiceTest, OnDemandScannerFitsTheExchangeVersion) {
  const std::string target = TargetDir();
  fs::create_directories(plat::MapPath(target));
  for (uint32_t major : {8u, 14u}) {
    test::WriteFileBytes(plat::MapPath(target + kOdsProgram), "classic");
    test::WriteFileBytes(plat::MapPath(target + kOdsEwsProgram), "ews");
    State().host.exchangeMajor = major;
    EXPECT_EQ(ResolveAgentAlternativeItems(), 0) << major;
    EXPECT_EQ(test::ReadFileBytes(plat::MapPath(target + kOdsProgram)), major >= 14 ? "ews" : "classic");
    EXPECT_FALSE(fs::exists(plat::MapPath(target + kOdsEwsProgram)));
  }
  EXPECT_NE(ResolveAgentAlternativeItems(), 0) << "nothing left to move";
}

}  // namespace
}  // namespace velmoran::setup
