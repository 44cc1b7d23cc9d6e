#include "platform/services/services.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_root.h"

using namespace plat::svc;

namespace {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override {
    // Leave no service process behind.
    for (const auto& name : m_started) {
      ServiceStatusProcess s;
      if (QueryServiceStatusEx(name, s) == ERROR_SUCCESS && s.processId != 0) kill(static_cast<pid_t>(s.processId), SIGKILL);
    }
    plat::reg::ResetForTests();
  }

  ServiceConfig TestConfig(const std::string& extraArgs = std::string()) {
    ServiceConfig c;
    c.binaryPathName = std::string("\"") + VELMORAN_TEST_SERVICE + "\"" + (extraArgs.empty() ? "" : " " + extraArgs);
    c.displayName = "Velmoran Test Service";
    return c;
  }

  void Create(const std::string& name, const ServiceConfig& c) {
    ASSERT_EQ(CreateService(name, c), ERROR_SUCCESS) << name;
    m_started.push_back(name);
  }

  // Polls (in real time, bounded so a broken service fails the test instead
  // of hanging it) until the service reaches `state`.
  static bool WaitForState(const std::string& name, DWORD state) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      SERVICE_STATUS s;
      if (QueryServiceStatus(name, s) == ERROR_SUCCESS && s.currentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  velmoran::test::TempRoot m_root;
  std::vector<std::string> m_started;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST_F(ServicesTest, RecordsLiveInTheRegistry) {
  ServiceConfig c = TestConfig("-x");
  c.dependencies = {"RPCSS", "Other"};
  c.startType = SERVICE_AUTO_START;
  Create("NVAVMSED", c);
  EXPECT_EQ(CreateService("nvavmsed", c), ERROR_SERVICE_EXISTS);

  plat::reg::Key k;
  ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k),
            ERROR_SUCCESS);
  DWORD type = 0, start = 0;
  EXPECT_EQ(k.QueryValue("ImagePath", &type, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(plat::reg::REG_EXPAND_SZ));
  EXPECT_EQ(k.GetDword("Start", start), ERROR_SUCCESS);
  EXPECT_EQ(start, SERVICE_AUTO_START);
  std::string account;
  EXPECT_EQ(k.GetString("ObjectName", account), ERROR_SUCCESS);
  EXPECT_EQ(account, "LocalSystem");

  ServiceConfig back;
  ASSERT_EQ(QueryServiceConfig("nvavmsed", back), ERROR_SUCCESS);
  EXPECT_EQ(back.binaryPathName, c.binaryPathName);
  EXPECT_EQ(back.dependencies, c.dependencies);
  EXPECT_EQ(back.displayName, "Velmoran Test Service");
  EXPECT_EQ(back.startType, SERVICE_AUTO_START);

  back.startType = SERVICE_DISABLED;
  back.dependencies.clear();
  ASSERT_EQ(ChangeServiceConfig("NVAVMSED", back), ERROR_SUCCESS);
  ASSERT_EQ(QueryServiceConfig("NVAVMSED", back), ERROR_SUCCESS);
  EXPECT_TRUE(back.dependencies.empty());
  EXPECT_EQ(StartService("NVAVMSED"), ERROR_SERVICE_DISABLED);

  SERVICE_STATUS s;
  ASSERT_EQ(QueryServiceStatus("NVAVMSED", s), ERROR_SUCCESS);
  EXPECT_EQ(s.currentState, SERVICE_STOPPED);
  EXPECT_EQ(s.win32ExitCode, static_cast<DWORD>(ERROR_SERVICE_NEVER_STARTED));

  ASSERT_EQ(DeleteService("NVAVMSED"), ERROR_SUCCESS);
  struct Missing {
    const char* name;
    LONG want;
  } missing[] = {{"NVAVMSED", ERROR_SERVICE_DOES_NOT_EXIST}, {"", ERROR_INVALID_NAME},
                 {"a\\b", ERROR_INVALID_NAME}, {"../x", ERROR_INVALID_NAME}};
  for (const auto& m : missing) {
    EXPECT_EQ(QueryServiceStatus(m.name, s), m.want) << m.name;
    EXPECT_EQ(StartService(m.name), m.want) << m.name;
    EXPECT_EQ(ControlService(m.name, SERVICE_CONTROL_STOP, s), m.want) << m.name;
    EXPECT_EQ(DeleteService(m.name), m.want) << m.name;
  }
  EXPECT_EQ(OpenSCManager(), ERROR_SUCCESS);
}

TEST_F(ServicesTest, StartControlAndStop) {
  Create("Norvane Quarantine Manager", TestConfig());
  ASSERT_EQ(StartService("Norvane Quarantine Manager", {"one", "two words"}), ERROR_SUCCESS);
  EXPECT_EQ(StartService("norvane quarantine manager"), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(WaitForState("Norvane Quarantine Manager", SERVICE_RUNNING));

  ServiceStatusProcess sp;
  ASSERT_EQ(QueryServiceStatusEx("Norvane Quarantine Manager", sp), ERROR_SUCCESS);
  EXPECT_NE(sp.processId, 0u);
  EXPECT_EQ(sp.status.controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(ReadFile(m_root / "run/test-service-args"), "Norvane Quarantine Manager\none\ntwo words\n");
  EXPECT_TRUE(std::filesystem::exists(m_root / "run/services/norvane%20quarantine%20manager.sock"));

  SERVICE_STATUS s;
  EXPECT_EQ(ControlService("Norvane Quarantine Manager", SERVICE_CONTROL_INTERROGATE, s), ERROR_SUCCESS);
  EXPECT_EQ(s.currentState, SERVICE_RUNNING);
  EXPECT_EQ(ControlService("Norvane Quarantine Manager", 200, s), ERROR_SUCCESS);
  EXPECT_TRUE(std::filesystem::exists(m_root / "run/test-service-200"));
  struct Refused {
    DWORD control;
    LONG want;
  } refused[] = {{SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
                 {SERVICE_CONTROL_CONTINUE, ERROR_INVALID_SERVICE_CONTROL},
                 {0, ERROR_INVALID_SERVICE_CONTROL},
                 {6, ERROR_INVALID_SERVICE_CONTROL},
                 {256, ERROR_INVALID_SERVICE_CONTROL}};
  for (const auto& r : refused) EXPECT_EQ(ControlService("Norvane Quarantine Manager", r.control, s), r.want) << r.control;

  ASSERT_EQ(ControlService("Norvane Quarantine Manager", SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  EXPECT_TRUE(s.currentState == SERVICE_STOP_PENDING || s.currentState == SERVICE_STOPPED) << s.currentState;
  ASSERT_TRUE(WaitForState("Norvane Quarantine Manager", SERVICE_STOPPED));
  EXPECT_EQ(ControlService("Norvane Quarantine Manager", SERVICE_CONTROL_STOP, s), ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_EQ(QueryServiceStatusEx("Norvane Quarantine Manager", sp), ERROR_SUCCESS);
  EXPECT_EQ(sp.processId, 0u);
  EXPECT_EQ(sp.status.win32ExitCode, 0u);

  // It starts again after a stop.
  ASSERT_EQ(StartService("Norvane Quarantine Manager"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Norvane Quarantine Manager", SERVICE_RUNNING));
  ASSERT_EQ(ControlService("Norvane Quarantine Manager", SERVICE_CONTROL_SHUTDOWN, s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Norvane Quarantine Manager", SERVICE_STOPPED));
}

TEST_F(ServicesTest, ADeadProcessReadsAsStopped) {
  Create("Victim", TestConfig());
  ASSERT_EQ(StartService("Victim"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Victim", SERVICE_RUNNING));
  ServiceStatusProcess sp;
  ASSERT_EQ(QueryServiceStatusEx("Victim", sp), ERROR_SUCCESS);
  ASSERT_EQ(kill(static_cast<pid_t>(sp.processId), SIGKILL), 0);
  ASSERT_TRUE(WaitForState("Victim", SERVICE_STOPPED));
  SERVICE_STATUS s;
  ASSERT_EQ(QueryServiceStatus("Victim", s), ERROR_SUCCESS);
  EXPECT_EQ(s.win32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  EXPECT_EQ(ControlService("Victim", SERVICE_CONTROL_STOP, s), ERROR_SERVICE_NOT_ACTIVE);
  // A new start is possible at once.
  ASSERT_EQ(StartService("Victim"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Victim", SERVICE_RUNNING));
  ASSERT_EQ(ControlService("Victim", SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Victim", SERVICE_STOPPED));
}

TEST_F(ServicesTest, PendingServicesRefuseControlsAndSilentMainsEndStopped) {
  Create("Pending", TestConfig("--stay-pending"));
  ASSERT_EQ(StartService("Pending"), ERROR_SUCCESS);
  // Wait until the service itself has published (its socket exists then).
  auto sock = m_root / "run/services/pending.sock";
  for (int i = 0; i < 3000 && !std::filesystem::exists(m_root / "run/test-service-args"); ++i) usleep(10000);
  SERVICE_STATUS s;
  EXPECT_EQ(ControlService("Pending", SERVICE_CONTROL_STOP, s), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(s.currentState, SERVICE_START_PENDING);
  EXPECT_TRUE(std::filesystem::exists(sock));

  Create("Silent", TestConfig("--no-report"));
  ASSERT_EQ(StartService("Silent"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Silent", SERVICE_STOPPED));
}

TEST_F(ServicesTest, StartFailuresLeaveTheServiceStopped) {
  ServiceConfig c;
  c.binaryPathName = "\"C:\\Program Files\\Quillet\\missing.exe\" -service";
  Create("Broken", c);
  EXPECT_EQ(StartService("Broken"), ERROR_FILE_NOT_FOUND);
  SERVICE_STATUS s;
  ASSERT_EQ(QueryServiceStatus("Broken", s), ERROR_SUCCESS);
  EXPECT_EQ(s.currentState, SERVICE_STOPPED);

  // A service whose account cannot log on starts no process.
  Create("NoLogon", TestConfig(""));
  {
    plat::reg::Key k;
    ASSERT_EQ(plat::reg::Key::Open(plat::reg::Hive::LocalMachine, std::string(kServicesKey) + "\\NoLogon", k),
              ERROR_SUCCESS);
    k.SetDword(kLogonFailsValue, 1);
  }
  EXPECT_EQ(StartService("NoLogon"), ERROR_SERVICE_LOGON_FAILED);
  ASSERT_EQ(QueryServiceStatus("NoLogon", s), ERROR_SUCCESS);
  EXPECT_EQ(s.currentState, SERVICE_STOPPED);

  // The same Windows-style path works once the program is there.
  auto dir = plat::MapPath("C:\\Program Files\\Quillet");
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(VELMORAN_TEST_SERVICE, dir / "svc host.exe");
  ServiceConfig ok;
  ok.binaryPathName = "\"C:\\Program Files\\Quillet\\svc host.exe\"";
  Create("Spaced", ok);
  ASSERT_EQ(StartService("Spaced"), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Spaced", SERVICE_RUNNING));
  ASSERT_EQ(ControlService("Spaced", SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Spaced", SERVICE_STOPPED));

  // Outside a service start the dispatcher refuses to run, also in a process
  // that merely inherited a service's variables.
  unsetenv(kServiceNameEnv);
  EXPECT_EQ(StartServiceCtrlDispatcher({{"x", [](DWORD, char**) {}}}), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  ASSERT_EQ(StartService("Spaced"), ERROR_SUCCESS);
  setenv(kServiceNameEnv, "Spaced", 1);
  EXPECT_EQ(StartServiceCtrlDispatcher({{"Spaced", [](DWORD, char**) {}}}), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  unsetenv(kServiceNameEnv);
  ASSERT_TRUE(WaitForState("Spaced", SERVICE_RUNNING));
  ASSERT_EQ(ControlService("Spaced", SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState("Spaced", SERVICE_STOPPED));
  EXPECT_EQ(RegisterServiceCtrlHandler("x", [](DWORD) {}), 0u);
  EXPECT_EQ(SetServiceStatus(0, SERVICE_STATUS{}), ERROR_INVALID_HANDLE);
}

TEST_F(ServicesTest, DependenciesStartFirstAndAreEnumerated) {
  ServiceConfig base = TestConfig();
  Create("Base", base);
  ServiceConfig mid = TestConfig();
  mid.dependencies = {"RPCSS", "base"};  // RPCSS is no service of this machine
  Create("Mid", mid);
  ServiceConfig top = TestConfig();
  top.dependencies = {"Mid"};
  Create("Top", top);

  std::vector<EnumServiceStatus> deps;
  ASSERT_EQ(EnumDependentServices("Base", SERVICE_STATE_ALL, deps), ERROR_SUCCESS);
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].serviceName, "Mid");
  EXPECT_EQ(deps[1].serviceName, "Top");
  ASSERT_EQ(EnumDependentServices("Base", SERVICE_ACTIVE, deps), ERROR_SUCCESS);
  EXPECT_TRUE(deps.empty());

  ASSERT_EQ(StartService("Top"), ERROR_SUCCESS);
  SERVICE_STATUS s;
  ASSERT_EQ(QueryServiceStatus("Base", s), ERROR_SUCCESS);
  EXPECT_EQ(s.currentState, SERVICE_RUNNING);
  ASSERT_EQ(QueryServiceStatus("Mid", s), ERROR_SUCCESS);
  EXPECT_EQ(s.currentState, SERVICE_RUNNING);
  ASSERT_TRUE(WaitForState("Top", SERVICE_RUNNING));
  ASSERT_EQ(EnumDependentServices("Base", SERVICE_ACTIVE, deps), ERROR_SUCCESS);
  EXPECT_EQ(deps.size(), 2u);
  for (const char* n : {"Top", "Mid", "Base"}) {
    ASSERT_EQ(ControlService(n, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS) << n;
    ASSERT_TRUE(WaitForState(n, SERVICE_STOPPED)) << n;
  }
}

TEST(ServiceFilesTest, NamesAndStatusText) {
  EXPECT_EQ(ServiceFileName("Norvane Anti-Virus Server Daemon"), "norvane%20anti-virus%20server%20daemon");
  EXPECT_EQ(ServiceFileName("NVMA"), "nvma");
  EXPECT_EQ(ServiceFileName(".."), "%2E.");
  EXPECT_EQ(ServiceFileName("a/b\\c"), "a%2Fb%5Cc");
  const std::string longA(256, 'a'), longB = std::string(255, 'a') + "b", spaces(256, ' ');
  for (const auto& n : {longA, longB, spaces}) {
    EXPECT_LE(ServiceFileName(n).size(), 200u);
    EXPECT_EQ(ServiceFileName(n).find('/'), std::string::npos);
  }
  EXPECT_NE(ServiceFileName(longA), ServiceFileName(longB));
  EXPECT_EQ(ServiceFileName(longA), ServiceFileName(std::string(256, 'A')));

  ServiceStatusProcess s;
  s.processId = 4242;
  s.status.currentState = SERVICE_RUNNING;
  s.status.controlsAccepted = 5;
  s.status.win32ExitCode = 1066;
  s.status.serviceSpecificExitCode = 7;
  s.status.checkPoint = 3;
  s.status.waitHint = 5000;
  ServiceStatusProcess back;
  uint64_t start = 0;
  ASSERT_TRUE(ParseStatusText(FormatStatusText(s, 99), back, start));
  EXPECT_EQ(start, 99u);
  EXPECT_EQ(back.processId, 4242u);
  EXPECT_EQ(back.status.currentState, SERVICE_RUNNING);
  EXPECT_EQ(back.status.controlsAccepted, 5u);
  EXPECT_EQ(back.status.win32ExitCode, 1066u);
  EXPECT_EQ(back.status.serviceSpecificExitCode, 7u);
  EXPECT_EQ(back.status.checkPoint, 3u);
  EXPECT_EQ(back.status.waitHint, 5000u);

  const char* bad[] = {"", "pid=1\n", "state=4\n", "pid=1\nstate=9\n", "pid=1\nstate=0\n", "pid=x\nstate=4\n",
                       "pid=1\nstate=4\nwaithint=4294967296\n", "pid=1\nstate=4\ngarbage\n",
                       "pid=99999999999999999999999\nstate=4\n"};
  for (const char* b : bad) EXPECT_FALSE(ParseStatusText(b, back, start)) << b;
}
