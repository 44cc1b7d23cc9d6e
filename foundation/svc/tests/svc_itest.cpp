#include "foundation/svc/svc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "foundation/trace/trace.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "tests/support/temp_root.h"

using namespace plat::svc;

namespace {

// With VELMORAN_SVC_QUERY set the test executable asks for that service's
// state and exits with it plus 100 (so -1 reads as 99).
struct QueryChild {
  QueryChild() {
    if (const char* name = std::getenv("VELMORAN_SVC_QUERY")) _exit(SMGetServiceCurrentState(name) + 100);
  }
} g_queryChild;

int StateFromOtherProcess(const std::string& name) {
  plat::proc::SpawnOptions o;
  o.argv = {velmoran::test::SelfExecutable()};
  o.setEnv["VELMORAN_SVC_QUERY"] = name;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS || p.Wait(INFINITE) != WAIT_OBJECT_0) return -1000;
  return static_cast<int>(p.ExitCode()) - 100;
}

class SvcTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override {
    for (const auto& name : m_services) {
      ServiceStatusProcess s;
      if (QueryServiceStatusEx(name, s) == ERROR_SUCCESS && s.processId != 0) kill(static_cast<pid_t>(s.processId), SIGKILL);
    }
    plat::reg::ResetForTests();
  }
  void Create(const std::string& name, const std::string& args = std::string()) {
    ServiceConfig c;
    c.binaryPathName = std::string("\"") + VELMORAN_TEST_SERVICE + "\"" + (args.empty() ? "" : " " + args);
    ASSERT_EQ(CreateService(name, c), ERROR_SUCCESS);
    m_services.push_back(name);
  }
  // Real-time bound so a broken service fails instead of hanging the test.
  static bool WaitForState(const std::string& name, int state) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (SMGetServiceCurrentState(name.c_str()) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs `call` on a thread while driving the test clock one second at a
  // sleep at a time; returns its result and the seconds advanced.
  static std::pair<int, int> WithTestClock(const std::function<int()>& call) {
    plat::TestClock clock;
    auto fut = std::async(std::launch::async, call);
    int seconds = 0;
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      // Advance only to a sleep that has not been woken yet.
      if (!clock.WaitForWaiters(1, std::chrono::milliseconds(50))) continue;
      const uint64_t next = clock.NextDeadline(), now = clock.Now();
      if (next != plat::kNoDeadline && next > now) {
        seconds += static_cast<int>((next - now + 999) / 1000);
        clock.Advance(next - now);
      }
    }
    return {fut.get(), seconds};
  }

  velmoran::test::TempRoot m_root;
  std::vector<std::string> m_services;
};

}  // namespace

TEST_F(SvcTest, StartedServiceRunsIsSeenFromAnotherProcessAndStops) {
  const std::string name = "Norvane Quarantine Manager";
  Create(name);
  EXPECT_EQ(SMGetServiceCurrentState(name.c_str()), 1);
  EXPECT_EQ(SMStartService(name.c_str(), true), 4);
  EXPECT_EQ(SMGetServiceCurrentState(name.c_str()), 4);
  EXPECT_EQ(StateFromOtherProcess(name), 4);
  EXPECT_EQ(StateFromOtherProcess("norvane quarantine manager"), 4);
  EXPECT_EQ(SMStartService(name.c_str(), true), 3) << "a running service is not started again";

  SERVICE_STATUS s;
  ASSERT_EQ(ControlService(name, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState(name, 1));
  EXPECT_EQ(StateFromOtherProcess(name), 1);

  // Without the wait flag the start returns at once; the service still comes up.
  EXPECT_EQ(SMStartService(name.c_str(), false), 4);
  ASSERT_TRUE(WaitForState(name, 4));
  ASSERT_EQ(ControlService(name, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_TRUE(WaitForState(name, 1));
}

TEST_F(SvcTest, MissingOrBrokenServicesFail) {
  EXPECT_EQ(SMGetServiceCurrentState("NVMA"), -1);
  EXPECT_EQ(StateFromOtherProcess("NVMA"), -1);
  EXPECT_EQ(SMStartService("NVMA", true), 0);
  EXPECT_EQ(SMGetServiceCurrentState(nullptr), -1);
  EXPECT_EQ(SMStartService(nullptr, false), 0);

  ServiceConfig c;
  c.binaryPathName = "/nonexistent/program";
  ASSERT_EQ(CreateService("Broken", c), ERROR_SUCCESS);
  EXPECT_EQ(SMStartService("Broken", false), 0);
  EXPECT_EQ(SMGetServiceCurrentState("Broken"), 1);
}

TEST_F(SvcTest, PendingServicesTimeOutOnTheClock) {
  // Stuck in start-pending before the call: 30 polls, 29 seconds apart, then 0.
  Create("Stuck", "--stay-pending");
  ASSERT_EQ(StartService("Stuck"), ERROR_SUCCESS);
  ASSERT_EQ(SMGetServiceCurrentState("Stuck"), 2);
  auto [stuck, stuckSeconds] = WithTestClock([] { return SMStartService("Stuck", true); });
  EXPECT_EQ(stuck, 0);
  EXPECT_EQ(stuckSeconds, 29);

  // Started, but never reports running: 60 polls after the start, then 0.
  Create("Slow", "--stay-pending");
  auto [slow, slowSeconds] = WithTestClock([] { return SMStartService("Slow", true); });
  EXPECT_EQ(slow, 0);
  EXPECT_EQ(slowSeconds, 59);
  EXPECT_EQ(SMGetServiceCurrentState("Slow"), 2);
}

TEST_F(SvcTest, CallsAndFailuresAreTraced) {
  const auto log = (m_root / "svc.log").string();
  DebugResetForTests();
  DebugSetLogFile(log.c_str(), "w");
  DebugSetOptions(TRACE_ERROR | TRACE_WARNING | TRACE_INFO, 16, false, false);
  g_debugOutput = true;
  ServiceConfig c;
  c.binaryPathName = "/nonexistent/program";
  ASSERT_EQ(CreateService("Broken", c), ERROR_SUCCESS);
  EXPECT_EQ(SMStartService("Broken", true), 0);
  EXPECT_EQ(SMGetServiceCurrentState("NVMA"), -1);
  EXPECT_EQ(SMStartService("NVMA", false), 0);
  g_debugOutput = false;
  DebugClose();
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  for (const char* line : {"SMStartService()\n", "Service Name : Broken\n", "StartService('Broken') Failed : 2\n",
                           "SMGetServiceCurrentState()\n", "OpenService('NVMA',SERVICE_QUERY_STATUS) Failed : 1060\n",
                           "OpenService('NVMA',SERVICE_START|SERVICE_QUERY_STATUS) Failed : 1060\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  DebugResetForTests();
}

// The other service-control routines on one real service: stop and start
// results, state, account, start type, context; and a service that
// depends on the built-in "RPCSS" starts without it having a record.
TEST_F(SvcTest, ControlRoutinesReportWhatTheServiceIs) {
  const std::string name = "Norvane WebUI Daemon";
  Create(name);
  EXPECT_EQ(SMStopService(name.c_str(), false), 1) << "stopped already";
  EXPECT_EQ(start_service(name.c_str()), 1);
  ASSERT_TRUE(WaitForState(name, SERVICE_RUNNING));
  EXPECT_EQ(start_service(name.c_str()), 2) << "running already";
  DWORD state = 0;
  EXPECT_TRUE(get_service_status(name.c_str(), state));
  EXPECT_EQ(state, SERVICE_RUNNING);
  EXPECT_EQ(SMStopService(name.c_str(), true), 2);
  EXPECT_EQ(SMGetServiceCurrentState(name.c_str()), static_cast<int>(SERVICE_STOPPED));
  EXPECT_FALSE(stop_service(name.c_str())) << "not running";
  EXPECT_FALSE(get_service_status("missing", state));
  EXPECT_EQ(start_service("missing"), 0);

  char account[32];
  size_t length = sizeof account;
  EXPECT_TRUE(get_service_account(name.c_str(), account, length));
  EXPECT_STREQ(account, "LocalSystem");
  EXPECT_EQ(length, 11u);
  ServiceConfig config;
  ASSERT_EQ(QueryServiceConfig(name, config), ERROR_SUCCESS);
  config.serviceStartName = "webui";
  config.startType = SERVICE_AUTO_START;
  config.dependencies = {"RPCSS"};
  ASSERT_EQ(ChangeServiceConfig(name, config), ERROR_SUCCESS);
  length = 5;  // no room for the terminator
  EXPECT_FALSE(get_service_account(name.c_str(), account, length));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(get_service_start_type(name.c_str()), static_cast<int>(SERVICE_AUTO_START));
  EXPECT_EQ(get_service_start_type("missing"), -1);

  SERVICE_STATUS builtin;
  ASSERT_EQ(QueryServiceStatus(kBuiltinRunningService, builtin), ERROR_SUCCESS);
  EXPECT_EQ(builtin.currentState, SERVICE_RUNNING);
  EXPECT_EQ(start_service(name.c_str()), 1) << "RPCSS needs no process";
  ASSERT_TRUE(WaitForState(name, SERVICE_RUNNING));

  const std::string dependent = "Norvane Quarantine Manager";
  Create(dependent);
  ASSERT_EQ(QueryServiceConfig(dependent, config), ERROR_SUCCESS);
  config.dependencies = {name};
  ASSERT_EQ(ChangeServiceConfig(dependent, config), ERROR_SUCCESS);
  ServiceContext* context = nullptr;
  EXPECT_EQ(GetServiceContext(nullptr, &context), kErrorBadArguments);
  EXPECT_EQ(GetServiceContext("missing", &context), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(context, nullptr);
  ASSERT_EQ(GetServiceContext(name.c_str(), &context), 0u);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->serviceName, name);
  EXPECT_EQ(context->status.currentState, SERVICE_RUNNING);
  ASSERT_EQ(context->dependents.size(), 1u);
  EXPECT_EQ(context->dependents[0].serviceName, dependent);
  FreeServiceContext(&context);
  EXPECT_EQ(context, nullptr);
  EXPECT_TRUE(stop_service(name.c_str()));
}
