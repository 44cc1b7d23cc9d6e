// The plug-in against a real agent: the status word from the scan server
// module's ping, the version text, the database-age notice from the engines
// statistics table, and the agent connection's life.
#include "console-plugin/plugin.h"

#include <gtest/gtest.h>


#include "console-plugin/checks.h"
#include "console-plugin/tests/console_fixture.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/scan_server_oids.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/answering_module.h"

namespace velmoran::console {
namespace {

using velmoran::test::Eventually;

// The scan server's module, answering after `delayMs`.
class ScanServerModule : public velmoran::test::AnsweringModule {
 public:
  explicit ScanServerModule(int delayMs) : AnsweringModule(velmoran::oid::kScanServerSettings, delayMs) {}
};

class PluginWithAgent : public ::testing::Test, public testing::ConsoleFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(m_agent.Start()); }
  static void SetVersion(const char* value) {
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kScanServerKey, key), 0);
    if (value)
      key.SetString(kCurrentVersion, value);
    else
      key.DeleteValue(kCurrentVersion);
  }
  static std::pair<std::string, std::string> Statistics() {
    char text[256] = {}, status[32] = {};
    EXPECT_EQ(NvmpiGetStatisticsWindowInformation(text, sizeof(text), status, sizeof(status)), 0);
    return {status, text};
  }
  velmoran::test::AgentProcess m_agent;
};

TEST_F(PluginWithAgent, StatusFollowsThePingWithinItsTimeOut) {
  ASSERT_EQ(NvmpiInitialize(), 0);
  EXPECT_EQ(Statistics().first, "Stopped") << "no scan server module";
  {
    ScanServerModule server(0);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(Statistics().first, "Enabled");
  }
  {
    ScanServerModule late(3 * static_cast<int>(kPingTimeoutMs));
    ASSERT_TRUE(late.ok());
    EXPECT_EQ(Statistics().first, "Stopped") << "answered after 100 ms";
  }
  NvmpiUninitialize();
  EXPECT_FALSE(test::ThreadsRunning());
}

TEST_F(PluginWithAgent, VersionTextTable) {
  struct Case {
    const char* value;  // null: none
    const char* text;
  } cases[] = {
      {"7.20.164", "Norvane Talmire 7.20 build 164"},
      {"7.20", "Norvane Talmire 7.20 build 164"},
      {"7", "Norvane Talmire 7 build 164"},
      {"7.21.300.5", "Norvane Talmire 7.21 build 300.5"},
      {"123456789012345678", "Norvane Talmire 123456789012345678 build 164"},  // 18 bytes: read
      {"1234567890123456789", "Norvane Talmire "},                           // 19 bytes: not read
      {nullptr, "Norvane Talmire "},
  };
  ASSERT_EQ(NvmpiInitialize(), 0);
  for (const auto& c : cases) {
    SetVersion(c.value);
    EXPECT_EQ(Statistics().second, c.text) << (c.value ? c.value : "(none)");
  }
  NvmpiUninitialize();
}

TEST_F(PluginWithAgent, ModuleAnswersUntilUninitializeAndNotAgain) {
  ASSERT_EQ(NvmpiInitialize(), 0);
  EXPECT_EQ(velmoran::test::Ctl({"ping", OwnModuleOid()}), 0) << "the pump answers";
  NvmpiUninitialize();
  EXPECT_NE(velmoran::test::Ctl({"ping", OwnModuleOid()}), 0);
  // A second initialisation in the same load does nothing.
  EXPECT_EQ(NvmpiInitialize(), 0);
  EXPECT_FALSE(test::ThreadsRunning());
  EXPECT_NE(velmoran::test::Ctl({"ping", OwnModuleOid()}), 0);
}

// The engines statistics table with rows dated `days` ago (column 5) or
// undated.
std::string EnginesTable(const std::vector<std::string>& dates) {
  std::string text = std::string(velmoran::oid::kEnginesStatistics) + " = table\n";
  for (const auto& d : dates)
    text += "| 10010, \"engine\", \"\", \"\", \"\", \"" + d + "\", \"\", \"\", \"\", \"\", \"\", \"\"\n";
  return text;
}

std::string DaysAgo(int days) {
  time_t t = static_cast<time_t>(plat::WallSeconds()) - static_cast<time_t>(days) * 86400;
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d_7", &local);
  return buf;
}

TEST_F(PluginWithAgent, DatabaseAgeOverLimitTable) {
  velmoran::test::Session session(velmoran::oid::kScanServerArea);
  PolicyAccess policy(session.session());
  EXPECT_EQ(database_age_over_limit(policy), -1) << "no table";
  struct Case {
    const char* name;
    std::vector<std::string> dates;
    int result;
  } cases[] = {
      {"5 days, limit 5", {DaysAgo(5)}, 0},
      {"6 days, limit 5", {DaysAgo(6)}, 6},
      {"newest row counts", {DaysAgo(9), DaysAgo(2)}, 0},
      {"no row dated", {"", "not a date"}, 0},
      {"no rows", {}, 0},
      {"ahead of now", {DaysAgo(-3)}, -2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(velmoran::test::Import(Root().string(), EnginesTable(c.dates))) << c.name;
    EXPECT_EQ(database_age_over_limit(policy), c.result) << c.name;
  }
  ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kNotifyWhenDbOlderThan, "1"));
  ASSERT_TRUE(velmoran::test::Import(Root().string(), EnginesTable({DaysAgo(2)})));
  EXPECT_EQ(database_age_over_limit(policy), 2) << "the policy's limit";
}

TEST_F(PluginWithAgent, OutdatedDatabaseNoticeFromTheWorker) {
  ASSERT_TRUE(velmoran::test::Import(Root().string(), EnginesTable({DaysAgo(8)})));
  plat::TestClock clock;
  ASSERT_EQ(NvmpiInitialize(), 0);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock.Waiters() >= 1 && clock.NextDeadline() == clock.Now() + kTickMs; }));
    clock.Advance(kTickMs);
  }
  ASSERT_TRUE(Eventually([] { return dlg::OpenDialogs() == 1; }));
  auto shown = dlg::ShownDialogs();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, 101);
  EXPECT_NE(shown[0].controls[0].text.find("The latest virus definition database file is 8 days old."),
            std::string::npos)
      << shown[0].controls[0].text;
  dlg::QueueAnswer(dlg::Answer{});
  ASSERT_TRUE(Eventually([] { return dlg::OpenDialogs() == 0; }));
  NvmpiUninitialize();
  EXPECT_FALSE(test::ThreadsRunning());
}

}  // namespace
}  // namespace velmoran::console
