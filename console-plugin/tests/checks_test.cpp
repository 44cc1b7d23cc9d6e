// The background checks without an agent: the detection-service check and
// its notice, the switch that turns it off, the uninstaller, and the worker
// on a test clock up to its teardown.
#include "console-plugin/checks.h"

#include <gtest/gtest.h>

#include "console-plugin/tests/console_fixture.h"
#include "platform/kobj/kobj.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"

namespace velmoran::console {
namespace {

using velmoran::test::Eventually;

class DetectionCheck : public ::testing::Test, public testing::ConsoleFixture {
 protected:
  DetectionCheck() : m_stop(plat::CreateEvent(true, false)) {}
  ~DetectionCheck() override { plat::CloseHandle(m_stop); }

  // Runs one check on a thread (it may show a notice) and returns once it
  // ended, answering a notice with `answer`.
  void CheckAnswering(BackgroundChecks& checks, const std::string& answer) {
    std::thread worker([&] { checks.check_detection_center(); });
    if (!answer.empty()) {
      dlg::Answer a;
      ASSERT_TRUE(dlg::ParseAnswer(answer, a));
      ASSERT_TRUE(Eventually([] { return dlg::OpenDialogs() == 1; }));
      dlg::QueueAnswer(a);
    }
    worker.join();
  }
  static bool DontShowSet() {
    plat::reg::Key key;
    DWORD v = 0;
    return plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kPluginKey, key) == 0 &&
           key.GetDword(kDontShowCtErrors, v) == 0 && v == 1;
  }

  plat::Handle m_stop;
};

TEST_F(DetectionCheck, ExitCodeDecidesTheNoticeWhichCarriesStandardError) {
  struct Case {
    const char* name;
    bool program;
    int code;
    bool notice;
  } cases[] = {
      {"unreachable", true, 200, true},
      {"reachable", true, 0, false},
      {"other failure", true, 3, false},
      {"no program", false, 0, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(Bin() + "nvavsd");
    dlg::ResetForTests();
    if (c.program) ScanServer(c.code, "Failed to authenticate in the Detection Center.");
    BackgroundChecks checks(m_stop, Bin(), CheckTimers{});
    const int32_t before = static_cast<int32_t>(plat::WallSeconds());
    CheckAnswering(checks, c.notice ? "close" : "");
    auto shown = dlg::ShownDialogs();
    ASSERT_EQ(shown.size(), c.notice ? 1u : 0u) << c.name;
    if (c.notice) {
      EXPECT_EQ(shown[0].id, 102);
      const dlg::Control* output = nullptr;
      for (const auto& ctl : shown[0].controls)
        if (ctl.id == 1000) output = &ctl;
      ASSERT_NE(output, nullptr);
      // Standard error only: the program's standard output is not shown.
      EXPECT_EQ(output->text, "Failed to authenticate in the Detection Center.");
    }
    EXPECT_EQ(checks.timers().ctInterval, kRecheckInterval) << c.name;
    EXPECT_GE(checks.timers().ctLast, before) << c.name;
    EXPECT_FALSE(DontShowSet());
  }
}

TEST_F(DetectionCheck, TickedBoxOrStoredSwitchStopsTheChecksForTheLoad) {
  ScanServer(200, "unreachable");
  BackgroundChecks checks(m_stop, Bin(), CheckTimers{});
  CheckAnswering(checks, "close+1001");
  EXPECT_TRUE(DontShowSet());
  EXPECT_EQ(checks.timers().ctInterval, kCheckOff);
  EXPECT_EQ(checks.timers().ctLast, kCheckOff);
  EXPECT_EQ(RunCount(), 1u);

  // A later load finds the switch and never starts the program.
  BackgroundChecks later(m_stop, Bin(), CheckTimers{});
  CheckAnswering(later, "");
  EXPECT_EQ(later.timers().ctInterval, kCheckOff);
  EXPECT_EQ(RunCount(), 1u);
}

TEST_F(DetectionCheck, OnlyCloseEndsTheNotice) {
  ScanServer(200, "x");
  BackgroundChecks checks(m_stop, Bin(), CheckTimers{});
  std::thread worker([&] { checks.check_detection_center(); });
  ASSERT_TRUE(Eventually([] { return dlg::OpenDialogs() == 1; }));
  dlg::QueueAnswer(dlg::Answer{2, {1001}});  // Escape or the close box
  ASSERT_TRUE(Eventually([] { return dlg::ShownDialogs().size() == 2; })) << "the notice is shown again";
  dlg::QueueAnswer(dlg::Answer{dlg::IDCLOSE_BUTTON, {}});
  worker.join();
  EXPECT_FALSE(DontShowSet()) << "the box counts only with Close";
}

TEST_F(DetectionCheck, UninstallerRunningShowsNothingAndLooksAgainSoon) {
  ScanServer(200, "x");
  StartUninstaller();
  BackgroundChecks checks(m_stop, Bin(), CheckTimers{});
  CheckAnswering(checks, "");
  EXPECT_EQ(RunCount(), 0u);
  EXPECT_EQ(checks.timers().ctInterval, kUninstallerRecheck);
  // The database check shows nothing either (it needs no policy to decide).
  checks.check_db_age();
  EXPECT_TRUE(dlg::ShownDialogs().empty());
  EXPECT_EQ(checks.timers().dbInterval, kRecheckInterval);
}

TEST_F(DetectionCheck, StopSetBeforeTheCheckLeavesTheTimers) {
  ScanServer(200, "x");
  plat::SetEvent(m_stop);
  BackgroundChecks checks(m_stop, Bin(), CheckTimers{});
  checks.check_detection_center();
  checks.check_db_age();
  EXPECT_EQ(RunCount(), 0u);
  EXPECT_EQ(checks.timers().ctInterval, kFirstCtCheck);
  EXPECT_EQ(checks.timers().dbInterval, kFirstDbCheck);
}

// The worker through the exports, without an agent, on a test clock.
class Worker : public ::testing::Test, public testing::ConsoleFixture {
 protected:
  // Moves the clock over `ticks` of the worker's 15 s wait.
  void Tick(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      ASSERT_TRUE(m_clock.WaitForWaiters(1));
      ASSERT_TRUE(Eventually([&] { return m_clock.NextDeadline() == m_clock.Now() + kTickMs; }));
      m_clock.Advance(kTickMs);
    }
  }
  plat::TestClock m_clock;
};

TEST_F(Worker, FirstDetectionCheckOnTheThirdTickAndStatusStoppedWithoutAgent) {
  ScanServer(0);
  ASSERT_EQ(NvmpiInitialize(), 0);
  char text[256] = "untouched", status[32] = {};
  EXPECT_EQ(NvmpiGetStatisticsWindowInformation(text, sizeof(text), status, sizeof(status)), 0);
  EXPECT_STREQ(status, "Stopped");
  EXPECT_STREQ(text, "untouched") << "no version text without the agent connection";
  Tick(2);
  ASSERT_TRUE(m_clock.WaitForWaiters(1));
  EXPECT_EQ(RunCount(), 0u);
  Tick(1);
  ASSERT_TRUE(Eventually([&] { return RunCount() == 1; }));
  NvmpiUninitialize();
  EXPECT_FALSE(test::ThreadsRunning());
}

TEST_F(Worker, UninitializeEndsARunningTestAndAnOpenNotice) {
  struct Case {
    const char* name;
    bool hang;
  } cases[] = {{"authentication running", true}, {"notice 102 open", false}};
  for (const auto& c : cases) {
    test::Reset();
    dlg::ResetForTests();
    std::filesystem::remove(Runs());
    if (c.hang)
      HangingScanServer();
    else
      ScanServer(200, "unreachable");
    ASSERT_EQ(NvmpiInitialize(), 0) << c.name;
    Tick(3);
    ASSERT_TRUE(Eventually([&] { return RunCount() == 1; })) << c.name;
    if (!c.hang) {
      ASSERT_TRUE(Eventually([] { return dlg::OpenDialogs() == 1; })) << c.name;
    }
    NvmpiUninitialize();
    EXPECT_FALSE(test::ThreadsRunning()) << c.name;
    EXPECT_EQ(dlg::OpenDialogs(), 0u) << c.name;
    // Once torn down, the load is not initialised again.
    EXPECT_EQ(NvmpiInitialize(), 0);
    EXPECT_FALSE(test::ThreadsRunning()) << c.name;
  }
}

}  // namespace
}  // namespace velmoran::console
