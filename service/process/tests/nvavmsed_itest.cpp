// nvavmsed as a real process on a test root: its command line, its run as
// the service (started and stopped through the service manager, starting
// and stopping the quarantine manager's service vlt), what it serves while
// it runs, and its console mode.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/product_key.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/interface/quarantine_plugin.h"
#include "lib/service/storage_api/storage_interfaces.h"
#include "lib/service/transport_agent/agent_script.h"
#include "platform/com/access.h"
#include "platform/com/guid.h"
#include "platform/named/named.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "service/control/control_thread.h"
#include "service/process/service_state.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/quarantine_service.h"
#include "tests/support/temp_root.h"

namespace velmoran::nvavmsed {
namespace {

namespace fs = std::filesystem;
using namespace velmoran::test;
using plat::reg::Hive;
using plat::reg::Key;
namespace svc = plat::svc;

constexpr auto kStateWait = std::chrono::seconds(90);

// Traces into <root>/nvavmsed.log.
fs::path EnableTrace(const fs::path& root) {
  const fs::path log = root / "nvavmsed.log";
  Key debug;
  EXPECT_EQ(Key::Create(Hive::LocalMachine, kDebugKey, debug), ERROR_SUCCESS);
  EXPECT_EQ(debug.SetDword("DebugOutput", 1), ERROR_SUCCESS);
  EXPECT_EQ(debug.SetString("DebugLogFile", log.string()), ERROR_SUCCESS);
  return log;
}

bool HasKey(const std::string& path) {
  Key k;
  return Key::Open(Hive::ClassesRoot, path, k) == ERROR_SUCCESS;
}

std::string PlugInKey() { return "CLSID\\" + plat::com::GuidToString(CLSID_FQuarantinePlugIn); }
std::string AppIdKey() { return "AppID\\" + plat::com::GuidToString(APPID_NVAVMSED); }

bool PlugInServed() {
  std::shared_ptr<IFQuarantinePlugIn> plugIn;
  return SUCCEEDED(CreateFQuarantinePlugIn(plugIn));
}

// The recipient storage answers from the service's global storage: ready,
// or pending until its first enumeration.
bool StorageServed() {
  std::unique_ptr<velmoran::storage::INVRecipStorage> recipients;
  if (FAILED(velmoran::storage::CoCreateRecipStorage(recipients))) return false;
  int32_t ready = 0;
  const HRESULT hr = recipients->IsReady(&ready);
  return hr == S_OK || hr == E_PENDING;
}

svc::SERVICE_STATUS Status(const char* name) {
  svc::SERVICE_STATUS status;
  status.currentState = 0;
  (void)svc::QueryServiceStatus(name, status);
  return status;
}

bool WaitState(const char* name, DWORD state) {
  return Eventually([&] { return Status(name).currentState == state; }, kStateWait);
}

// The program's jobs from its command line; each ends with exit code 0.
TEST(NvavmsedCommandLine, EachOptionDoesItsJob) {
  TempRoot root;
  const fs::path log = EnableTrace(root.path());
  struct Case {
    std::vector<std::string> args;
    const char* output;  // a line of what it prints
    bool installedAfter;
  };
  // The product's folder, which -t runs the transport agent's script in.
  Key product;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, velmoran::settings::kProductKey, product), ERROR_SUCCESS);
  ASSERT_EQ(product.SetString(velmoran::transport_agent::kInstallationDirectoryValue, root.path().string()),
            ERROR_SUCCESS);
  const Case cases[] = {
      {{"-x"}, "Error: Unknown command line parameter\n", false},
      {{"/R"}, "Error: Failed to remove the service\n", false},
      {{"-?"}, "\nUSAGE:\n", false},
      {{"-t"}, "", false},
      {{"-uroot", "-i", "-a", "-ps3cret"}, "NVAVMSED has been installed\n", true},
      {{"-i"}, "Error: Installation failed\n", true},  // already there
      {{"-R"}, "NVAVMSED has been removed\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::string out;
    EXPECT_EQ(velmoran::test::Run(NVAVMSED_BINARY, c.args, &out), 0);
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
    EXPECT_EQ(svc::OpenService(kServiceName) == ERROR_SUCCESS, c.installedAfter);
    // -t looks for the transport agent's interpreter; none is registered.
    if (c.args.front() == "-t") {
      EXPECT_NE(ReadFileBytes(log).find("Cannot find PowerShell...\n"), std::string::npos);
    }
    if (c.args.size() == 4) {
      svc::ServiceConfig config;
      ASSERT_EQ(svc::QueryServiceConfig(kServiceName, config), ERROR_SUCCESS);
      EXPECT_EQ(config.serviceType, svc::SERVICE_WIN32_OWN_PROCESS);
      EXPECT_EQ(config.startType, svc::SERVICE_DEMAND_START);
      EXPECT_EQ(config.binaryPathName, std::string("\"") + fs::canonical(NVAVMSED_BINARY).string() + "\"");
      EXPECT_EQ(config.dependencies, std::vector<std::string>{"RPCSS"});
      EXPECT_EQ(config.serviceStartName, "root");
      EXPECT_EQ(config.displayName, kDisplayName);
      const std::string trace = ReadFileBytes(log);
      EXPECT_NE(trace.find("-p(set)"), std::string::npos) << trace;
      EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    }
  }
}

// The service with a real agent and vlt installed as the quarantine
// manager's service.
class NvavmsedService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    const std::string skip = m_vlt.Prepare(plat::sqldb::Backend::SQLite, m_root.path(), error);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(error, "");
    m_log = EnableTrace(m_root.path());
    // The agent of the fixture runs as this test's process: its service
    // reads as running, and a policy read confirms the service's check-in.
    svc::ServiceConfig agent;
    agent.binaryPathName = std::string("\"") + NVMA_BINARY + "\"";
    ASSERT_EQ(svc::CreateService("NVMA", agent), ERROR_SUCCESS);
    ASSERT_EQ(svc::PublishHostedServiceStatus("NVMA", svc::SERVICE_RUNNING), ERROR_SUCCESS);
    ASSERT_TRUE(Set(velmoran::oid::kMibVersion, "1"));
    ASSERT_EQ(velmoran::test::Run((m_vlt.Product() / "vlt").string(), {"/Service"}), 0);
    ASSERT_EQ(velmoran::test::Run(NVAVMSED_BINARY, {"-i"}), 0);
  }
  void TearDown() override {
    for (const char* name : {kServiceName, kQuarantineManagerService}) {
      svc::ServiceStatusProcess s;
      if (svc::QueryServiceStatusEx(name, s) == ERROR_SUCCESS && s.processId != 0)
        kill(static_cast<pid_t>(s.processId), SIGKILL);
    }
  }

  // Starts the service and waits until it serves its classes (it reports
  // running before it checks in with the agent).
  void StartService() {
    ASSERT_EQ(svc::StartService(kServiceName), ERROR_SUCCESS);
    ASSERT_TRUE(WaitState(kServiceName, svc::SERVICE_RUNNING));
    ASSERT_TRUE(Eventually(PlugInServed, kStateWait));
  }
  void SetStartType(const char* name, DWORD start) {
    svc::ServiceConfig config;
    ASSERT_EQ(svc::QueryServiceConfig(name, config), ERROR_SUCCESS);
    config.startType = start;
    ASSERT_EQ(svc::ChangeServiceConfig(name, config), ERROR_SUCCESS);
  }
  void SetAccount(const char* name, const std::string& account) {
    Key k;
    ASSERT_EQ(Key::Create(Hive::LocalMachine, std::string(svc::kServicesKey) + "\\" + name, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetString("ObjectName", account), ERROR_SUCCESS);
  }
  std::string Trace() { return ReadFileBytes(m_log); }

  TempRoot m_root;
  QuarantineService m_vlt;
  fs::path m_log;
};

// While it runs the service serves the quarantine plug-in, holds the
// global events (not set), runs vlt and has the store scanner registered;
// after every stop its classes and application are gone. A system shutdown
// leaves vlt running and the store scanner registered when the service
// starts automatically, and stops and removes both when it starts on demand.
TEST_F(NvavmsedService, ServesWhileRunningAndCleansUpOnEveryStop) {
  SetAccount(kQuarantineManagerService, ".\\nobody");
  SetAccount(kWebUiService, "LocalSystem");
  // The Information Store's key, as its installation leaves it.
  Key virusScan;
  ASSERT_EQ(Key::Create(Hive::LocalMachine, velmoran::control::kVirusScanKey, virusScan), ERROR_SUCCESS);
  auto enabled = [&] {
    DWORD value = 0xFFFFFFFFu;
    (void)virusScan.GetDword("Enabled", value);
    return value;
  };
  struct Case {
    DWORD control;
    DWORD startType;
    bool vltKeepsRunning;
  };
  const Case cases[] = {
      {svc::SERVICE_CONTROL_STOP, svc::SERVICE_DEMAND_START, false},
      {svc::SERVICE_CONTROL_SHUTDOWN, svc::SERVICE_AUTO_START, true},
      {svc::SERVICE_CONTROL_SHUTDOWN, svc::SERVICE_DEMAND_START, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "control " << c.control << ", start " << c.startType);
    SetStartType(kServiceName, c.startType);
    ASSERT_EQ(virusScan.SetDword("Enabled", 0), ERROR_SUCCESS);
    StartService();
    svc::SERVICE_STATUS running = Status(kServiceName);
    EXPECT_EQ(running.checkPoint, 0u);
    EXPECT_EQ(running.waitHint, 0u);
    EXPECT_EQ(running.controlsAccepted, svc::SERVICE_ACCEPT_STOP | svc::SERVICE_ACCEPT_SHUTDOWN);
    EXPECT_TRUE(WaitState(kQuarantineManagerService, svc::SERVICE_RUNNING));
    EXPECT_TRUE(PlugInServed());

    Key appId;
    ASSERT_EQ(Key::Open(Hive::ClassesRoot, AppIdKey(), appId), ERROR_SUCCESS);
    std::string value;
    EXPECT_EQ(appId.GetString("LocalService", value), ERROR_SUCCESS);
    EXPECT_EQ(value, kServiceName);
    EXPECT_EQ(appId.GetString("ServiceParameters", value), ERROR_SUCCESS);
    EXPECT_EQ(value, "-Service");
    for (const char* list : {plat::com::kAllowedAccountsValue, "LaunchPermission", "AccessPermission"}) {
      std::vector<std::string> accounts;
      EXPECT_EQ(appId.GetMultiString(list, accounts), ERROR_SUCCESS);
      EXPECT_EQ(accounts, std::vector<std::string>{"nobody"}) << list;
    }
    EXPECT_TRUE(StorageServed());
    Key plugIn;
    ASSERT_EQ(Key::Open(Hive::ClassesRoot, PlugInKey(), plugIn), ERROR_SUCCESS);
    EXPECT_EQ(plugIn.GetString("AppID", value), ERROR_SUCCESS);
    EXPECT_EQ(value, plat::com::GuidToString(APPID_NVAVMSED));
    {
      plat::UniqueHandle stop(plat::OpenNamedEvent(kServiceStopEventName));
      plat::UniqueHandle shutdown(plat::OpenNamedEvent(kServiceShutdownEventName));
      ASSERT_NE(stop.get(), nullptr);
      ASSERT_NE(shutdown.get(), nullptr);
      EXPECT_EQ(plat::WaitForSingle(stop.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
      EXPECT_EQ(plat::WaitForSingle(shutdown.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }

    // The control thread registers the store scanner once the storage is
    // filled.
    EXPECT_TRUE(Eventually([&] { return enabled() == 1u; }, kStateWait)) << Trace();
    if (&c == &cases[0]) {
      // Start-up reached the agent (5), then every component was up (10).
      auto has = [](int id) {
        const std::vector<int> alerts = AlertIdsFrom(velmoran::oid::kProductArea);
        return std::find(alerts.begin(), alerts.end(), id) != alerts.end();
      };
      EXPECT_TRUE(Eventually([&] { return has(10); }, kStateWait));
      EXPECT_TRUE(has(5));
    }

    svc::SERVICE_STATUS status;
    ASSERT_EQ(svc::ControlService(kServiceName, c.control, status), ERROR_SUCCESS);
    EXPECT_EQ(status.currentState, svc::SERVICE_STOP_PENDING);
    ASSERT_TRUE(WaitState(kServiceName, svc::SERVICE_STOPPED));
    const svc::SERVICE_STATUS stopped = Status(kServiceName);
    EXPECT_EQ(stopped.win32ExitCode, 0u);
    EXPECT_EQ(stopped.checkPoint, 0u);
    EXPECT_FALSE(HasKey(PlugInKey()));
    EXPECT_FALSE(HasKey(AppIdKey()));
    EXPECT_FALSE(PlugInServed());
    EXPECT_FALSE(StorageServed());
    EXPECT_EQ(enabled(), c.vltKeepsRunning ? 1u : 0u);
    if (c.vltKeepsRunning) {
      EXPECT_EQ(Status(kQuarantineManagerService).currentState, svc::SERVICE_RUNNING);
      EXPECT_NE(Trace().find("System is shutting down\n"), std::string::npos);
    } else {
      EXPECT_TRUE(WaitState(kQuarantineManagerService, svc::SERVICE_STOPPED));
    }
  }
}

// Without the quarantine manager's service the service still comes up.
TEST_F(NvavmsedService, RunsWithoutTheQuarantineManager) {
  ASSERT_EQ(velmoran::test::Run((m_vlt.Product() / "vlt").string(), {"-UnregServer"}), 0);
  StartService();
  EXPECT_TRUE(PlugInServed());
  // The threads start once the storage's first enumeration is done (its
  // first poll waits 10 s).
  EXPECT_TRUE(Eventually(
      [&] { return Trace().find("Start VLT service failed!\n") != std::string::npos; }, kStateWait))
      << Trace();
  svc::SERVICE_STATUS status;
  ASSERT_EQ(svc::ControlService(kServiceName, svc::SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  ASSERT_TRUE(WaitState(kServiceName, svc::SERVICE_STOPPED));
  EXPECT_EQ(Status(kServiceName).win32ExitCode, 0u);
}

// A localised text the language module lacks fails the start-up: the
// service stops with its step as the service-specific code, the console
// run exits with it, and nothing stays registered.
TEST_F(NvavmsedService, AMissingTextFailsTheStartWithItsStep) {
  const fs::path lang = m_root.path() / "install/lang";
  fs::create_directories(lang);
  WriteFileBytes(lang / (std::string(velmoran::oid::kProductArea) + ".eng.txt"), "1013\t\n");

  ASSERT_EQ(svc::StartService(kServiceName), ERROR_SUCCESS);
  ASSERT_TRUE(WaitState(kServiceName, svc::SERVICE_STOPPED));
  const svc::SERVICE_STATUS status = Status(kServiceName);
  EXPECT_EQ(status.win32ExitCode, static_cast<DWORD>(svc::ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.serviceSpecificExitCode, static_cast<DWORD>(StartupStep::Language));
  EXPECT_NE(Trace().find("init_global_strings() Failed\n"), std::string::npos);
  EXPECT_FALSE(HasKey(AppIdKey()));
  EXPECT_FALSE(HasKey(PlugInKey()));

  EXPECT_EQ(velmoran::test::Run(NVAVMSED_BINARY, {"-a"}), static_cast<int>(StartupStep::Language));
}

// In console mode SIGTERM and SIGHUP stop the program in order.
TEST_F(NvavmsedService, ConsoleModeStopsOnSignals) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    plat::proc::Process console = Spawn(NVAVMSED_BINARY, {"-a"});
    ASSERT_TRUE(console.IsValid());
    // Served by the console run: its socket, looked at without an activation
    // (which would start the installed service beside it).
    ASSERT_TRUE(Eventually([] { return fs::exists(plat::com::ClassSocketPath(CLSID_FQuarantinePlugIn)); }, kStateWait));
    console.Kill(sig);
    ASSERT_EQ(console.Wait(90000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(console.ExitCode(), 0u);
    EXPECT_FALSE(HasKey(PlugInKey()));
  }
}

}  // namespace
}  // namespace velmoran::nvavmsed
