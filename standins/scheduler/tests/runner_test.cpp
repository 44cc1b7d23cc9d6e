// The runner on a test clock: an enabled item starts at its local start time
// and once, a disabled one never, across a change to summer time; the
// argument vector it builds.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/timers/clock.h"
#include "standins/scheduler/runner.h"
#include "standins/scheduler/tests/work_item_fixture.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::scheduler {
namespace {

using test::Local;

TEST(RunnerTest, ArgvHoldsTheTrimmedParametersAsOneArgument) {
  struct Case {
    const char* parameters;
    std::vector<std::string> argv;
  };
  for (const Case& c : {Case{"", {"/p"}}, Case{"  \t ", {"/p"}}, Case{" -id:T1", {"/p", "-id:T1"}},
                        Case{" -id:a b -a ", {"/p", "-id:a b -a"}}, Case{"\"x\" ; rm", {"/p", "\"x\" ; rm"}}}) {
    EXPECT_EQ(WorkItemArgv(WorkItem{.application = "/p", .parameters = c.parameters}), c.argv) << c.parameters;
  }
  plat::proc::Process p;
  EXPECT_EQ(StartWorkItem(WorkItem{.application = "/bin/true", .flags = TASK_FLAG_DISABLED}, p), ERROR_TASK_DISABLED);
  EXPECT_EQ(StartWorkItem(WorkItem{.application = ""}, p), ERROR_INVALID_PARAMETER);
}

class RunnerClockTest : public ::testing::Test {
 protected:
  RunnerClockTest() { m_clock.SetWall(std::chrono::system_clock::from_time_t(Local(2026, 3, 28, 8, 59, 30))); }
  ~RunnerClockTest() override {
    m_runner.Stop();
    if (m_thread.joinable()) m_thread.join();
  }

  void Start() {
    m_thread = std::thread([this] { m_runner.Run(); });
    ASSERT_TRUE(velmoran::test::Eventually([&] { return m_passes.load() >= 1; }));
    ASSERT_TRUE(m_clock.WaitForWaiters(1));
  }
  // Moves the clock and waits for the runner's next pass to end.
  void Step(uint64_t ms) {
    const int before = m_passes.load();
    m_clock.Advance(ms);
    ASSERT_TRUE(velmoran::test::Eventually([&] { return m_passes.load() > before; }));
    // Moved again only once the runner waits on the clock.
    ASSERT_TRUE(m_clock.WaitForWaiters(1));
  }
  std::map<std::string, int> Starts() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_starts;
  }

  test::ScopedTz m_tz{"Europe/Berlin"};
  velmoran::test::TempRoot m_root;
  plat::TestClock m_clock;
  std::mutex m_mu;
  std::map<std::string, int> m_starts;
  std::atomic<int> m_passes{0};
  Runner m_runner{Runner::Hooks{[this](const std::string& name, LONG rc, pid_t) {
                                  std::lock_guard<std::mutex> g(m_mu);
                                  m_starts[name] += rc == ERROR_SUCCESS ? 1 : 1000;
                                },
                                [this] { ++m_passes; }}};
  std::thread m_thread;
};

TEST_F(RunnerClockTest, StartsEnabledItemsAtTheirLocalTimeOnce) {
  auto scheduler = test::NewScheduler();
  const auto daily = test::TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 28, 9, 0));
  ASSERT_EQ(test::SaveWorkItem(scheduler.get(), "on", "/bin/true", " -id:1", "/", 0, daily), S_OK);
  ASSERT_EQ(test::SaveWorkItem(scheduler.get(), "off", "/bin/true", " -id:2", "/", TASK_FLAG_DISABLED, daily), S_OK);
  Start();
  Step(29'000);  // 08:59:59
  EXPECT_TRUE(Starts().empty());
  Step(1'000);  // 09:00:00
  EXPECT_EQ(Starts(), (std::map<std::string, int>{{"on", 1}}));
  Step(2'000);
  Step(60'000);
  EXPECT_EQ(Starts(), (std::map<std::string, int>{{"on", 1}}));
  // The next day has 23 hours: 09:00 comes 23 hours after the last start.
  Step(23 * 3'600'000 - 63'000);  // 2026-03-29 08:59:59 CEST
  EXPECT_EQ(Starts(), (std::map<std::string, int>{{"on", 1}}));
  Step(1'000);
  EXPECT_EQ(Starts(), (std::map<std::string, int>{{"on", 2}}));
}

TEST_F(RunnerClockTest, SeesItemsSavedWhileItRuns) {
  Start();
  auto scheduler = test::NewScheduler();
  const auto once = test::TriggerAt(TASK_TIME_TRIGGER_ONCE, Local(2026, 3, 28, 9, 0));
  ASSERT_EQ(test::SaveWorkItem(scheduler.get(), "late", "/bin/true", "", "/", 0, once), S_OK);
  Step(kRescanMs);
  Step(30'000 - kRescanMs);
  EXPECT_EQ(Starts(), (std::map<std::string, int>{{"late", 1}}));
}

}  // namespace
}  // namespace velmoran::scheduler
