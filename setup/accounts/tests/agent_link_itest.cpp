// The set-up's work with the management agent and the quarantine manager's
// program: the agent's service started for the set-up and stopped again,
// left running when it ran, a start that never completes; policy variables
// through the policy library; the service registration by the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>

#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/accounts/agent_link.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::setup {
namespace {

namespace svc = plat::svc;
namespace fs = std::filesystem;

constexpr char kTestOid[] = "1.3.6.1.4.1.6047.20.99.1";
constexpr char kTestIntOid[] = "1.3.6.1.4.1.6047.20.99.2";

DWORD AgentState() {
  svc::SERVICE_STATUS s;
  return svc::QueryServiceStatus("NVMA", s) == ERROR_SUCCESS ? s.currentState : 0;
}

class AgentLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::reg::ResetForTests(); }
  void TearDown() override { plat::reg::ResetForTests(); }
  test::TempRoot m_root;
};

TEST_F(AgentLinkTest, StartsAStoppedAgentAndStopsItAgainOnClose) {
  test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_EQ(AgentState(), svc::SERVICE_STOPPED);
  AgentConnection link;
  {
    plat::TestClock clock;
    auto done = std::async(std::launch::async, [&] { return link.initialize_nvma(); });
    // The first poll comes once the agent runs (in real time).
    ASSERT_TRUE(clock.WaitForWaiters(1));
    ASSERT_TRUE(agent.WaitState(svc::SERVICE_RUNNING));
    clock.Advance(kAgentPollMs);
    ASSERT_TRUE(done.get());
  }
  EXPECT_TRUE(link.startedAgent());
  EXPECT_NE(link.module(), nullptr);
  link.Close();
  EXPECT_TRUE(agent.WaitState(svc::SERVICE_STOPPED));
}

TEST_F(AgentLinkTest, ARunningAgentStaysRunningAndCarriesPolicy) {
  test::AgentService agent;
  ASSERT_TRUE(agent.Install());
  ASSERT_TRUE(agent.Start());
  {
    AgentConnection link;
    ASSERT_TRUE(link.initialize_nvma());
    EXPECT_FALSE(link.startedAgent());

    EXPECT_EQ(SetOidString(nullptr, kTestOid, "Quarantine value"), 0);
    char text[64] = {};
    ASSERT_TRUE(GetOidString(nullptr, kTestOid, text, sizeof text));
    EXPECT_STREQ(text, "Quarantine value");
    char small[6] = {};
    EXPECT_FALSE(GetOidString(nullptr, kTestOid, small, sizeof small)) << "a value that does not fit";
    ASSERT_TRUE(WriteMibVersion(kTestIntOid, 13));
    int32_t value = 0;
    ZovConnection own = nullptr;
    ASSERT_EQ(ZovInitialize(&own, nullptr), 0);
    ASSERT_TRUE(GetOidInt(own, kTestIntOid, &value));
    EXPECT_EQ(value, 13);
    EXPECT_EQ(SetOidString(own, kTestOid, "through a given connection"), 0);
    ZovUninitialize(own);
    EXPECT_EQ(test::Get(kTestOid), "through a given connection");
    EXPECT_FALSE(GetOidInt(nullptr, "1.3.6.1.4.1.6047.20.99.3", &value)) << "never set";
  }
  EXPECT_EQ(AgentState(), svc::SERVICE_RUNNING);
  agent.Stop();
  char text[8] = {};
  EXPECT_EQ(SetOidString(nullptr, kTestOid, "x"), 1) << "no agent";
  EXPECT_FALSE(GetOidString(nullptr, kTestOid, text, sizeof text));
}

TEST_F(AgentLinkTest, AnAgentThatNeverRunsFailsAfterFivePolls) {
  // A record whose process never reports that it runs: start pending.
  svc::ServiceConfig c;
  c.binaryPathName = "/bin/sleep 60";
  ASSERT_EQ(svc::CreateService("NVMA", c), ERROR_SUCCESS);
  AgentConnection link;
  {
    plat::TestClock clock;
    auto [ok, advanced] = test::Drive<bool>(clock, [&] { return link.initialize_nvma(); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(advanced, static_cast<uint64_t>(kAgentPolls) * kAgentPollMs);
  }
  svc::ServiceStatusProcess s;
  if (svc::QueryServiceStatusEx("NVMA", s) == ERROR_SUCCESS && s.processId != 0)
    kill(static_cast<pid_t>(s.processId), SIGKILL);
}

TEST_F(AgentLinkTest, TheProgramRegistersTheService) {
  const std::string target = "C:\\Program Files\\Norvane\\Quarantine\\";
  const fs::path program = plat::MapPath(target + kVltProgram);
  fs::create_directories(program.parent_path());
  auto script = [&](const std::string& body) {
    test::WriteFileBytes(program, "#!/bin/sh\n" + body + "\n");
    chmod(program.c_str(), 0700);
  };
  EXPECT_FALSE(RegisterVltAsService(target)) << "no program";
  script("[ \"$1\" = /service ] && [ $# -eq 1 ] && exit 0; exit 9");
  EXPECT_TRUE(RegisterVltAsService(target));
  script("exit 3");
  EXPECT_FALSE(RegisterVltAsService(target));

  // A program that never ends is given up after the wait and ended.
  const fs::path marker = m_root / "vlt.pid";
  script("echo $$ > '" + marker.string() + "'; exec sleep 600");
  plat::TestClock clock;
  auto done = std::async(std::launch::async, [&] { return RegisterVltAsService(target); });
  // The clock moves once the program has started and the set-up waits.
  ASSERT_TRUE(test::Eventually([&] { return !test::ReadFileBytes(marker).empty(); }));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(kRegisterWaitMs);
  EXPECT_FALSE(done.get());
  const pid_t pid = std::stoi(test::ReadFileBytes(marker));
  EXPECT_TRUE(test::Eventually([&] { return !plat::proc::IsPidAlive(pid); }));
}

}  // namespace
}  // namespace velmoran::setup
