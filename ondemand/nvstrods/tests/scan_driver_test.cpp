#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "ondemand/nvstrods/scan_driver.h"
#include "platform/timers/clock.h"
#include "tests/support/agent/agent_env.h"

namespace velmoran::nvstrods {
namespace {

ods::ODSSettingsPtr Task(uint32_t mailboxMode, uint32_t folderMode, const char* taskId = "") {
  ods::ODSSettingsPtr s(new ods::ODSSettings());
  s->Mailboxes.Mode = mailboxMode;
  s->PublicFolders.Mode = folderMode;
  s->TaskID = taskId;
  s->ConcurrentTransactionsCount = 3;
  return s;
}

class ScanDriverTest : public ::testing::Test {
 protected:
  ~ScanDriverTest() override {
    driver.reset();
    plat::CloseHandle(globalStop);
    plat::CloseHandle(restart);
  }
  // Runs one task to its end on the test clock: the report's result code
  // (-2 when the scan did not start) and the milliseconds the clock moved.
  std::pair<int, uint64_t> RunTask(const ods::ODSSettingsPtr& task) {
    hooks.createReport = [this](uint32_t, uint32_t, uint32_t code, const ods::ODSSettingsPtr&) {
      result = static_cast<int>(code);
      return true;
    };
    driver = std::make_unique<ScanDriver>([task] { return task; }, statistics, nullptr, globalStop, restart, hooks);
    EXPECT_TRUE(driver->ODScannerInitialize());
    return test::Drive<int>(
        clock,
        [&]() -> int {
          if (!driver->StartODScanning(task)) return -2;
          plat::WaitForSingle(restart, INFINITE);
          driver->WaitForStopODScanning();
          return result.load();
        },
        60000);
  }

  plat::TestClock clock;
  ods::CStatistics statistics;
  plat::Handle globalStop = plat::CreateEvent(true, false);
  plat::Handle restart = plat::CreateEvent(true, false);
  ScanHooks hooks;
  std::unique_ptr<ScanDriver> driver;
  std::atomic<int> result{-1};
};

TEST_F(ScanDriverTest, ATaskWithoutScannersFinishesAfterTheTwoPauses) {
  std::atomic<uint32_t> poolSize{0};
  hooks.createPool = [&](uint32_t size, plat::Handle, plat::Handle) {
    poolSize = size;
    return true;
  };
  const auto [code, advanced] = RunTask(Task(0, 0));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(poolSize.load(), 3u);
  EXPECT_GE(advanced, 2 * kScanPauseMs);
  EXPECT_LT(advanced, 2 * kScanPauseMs + kProgressPassMs);
  const ods::ODSStatistics after = statistics.Copy();
  EXPECT_EQ(after.RemainingTime, 0u);
  EXPECT_NE(after.EndTime, 0u);
  EXPECT_EQ(RunTask(Task(0, 0, "T1")).first, 6);  // scheduled, finished
}

TEST_F(ScanDriverTest, AStopBeforeThePoolAbortsWithoutIt) {
  bool poolMade = false;
  hooks.enumerate = [this](plat::Handle) {
    driver->StopODScanning();
    return S_OK;
  };
  hooks.createPool = [&](uint32_t, plat::Handle, plat::Handle) { return poolMade = true; };
  EXPECT_EQ(RunTask(Task(1, 1)).first, 1);
  EXPECT_FALSE(poolMade);
}

TEST_F(ScanDriverTest, ScannerResultsDecideTheOutcome) {
  struct OutcomeCase {
    DWORD mailboxExit;
    HRESULT enumeration;
    uint32_t notScanned;
    int code;
  };
  const OutcomeCase cases[] = {
      {0, S_OK, 0, 0},
      {SafeThread::kExitFailed, S_OK, 0, 2},  // a scanner that failed
      {0, E_FAIL, 0, 2},                      // the store could not be enumerated
      {0, S_OK, 4, 2},                        // items left unscanned
  };
  for (const OutcomeCase& c : cases) {
    hooks.scanner = [&](bool mailboxes, const ods::ODSSettingsPtr&, plat::Handle) -> DWORD {
      return mailboxes ? c.mailboxExit : 0;
    };
    hooks.enumerate = [&](plat::Handle) { return c.enumeration; };
    hooks.itemsNotScanned = [&] { return c.notScanned; };
    EXPECT_EQ(RunTask(Task(1, 2)).first, c.code);
    EXPECT_EQ(statistics.Copy().ItemsNotScanned, c.notScanned);
  }
  // Without a scanner a task that asks for one cannot succeed.
  hooks = {};
  EXPECT_EQ(RunTask(Task(0, 1)).first, 2);
}

TEST_F(ScanDriverTest, AScannerThatIgnoresTheStopIsLeftWithinTheBudget) {
  const plat::Handle release = plat::CreateEvent(true, false);
  const plat::Handle ended = plat::CreateEvent(true, false);
  std::atomic<bool> publicFolderStarted{false};
  hooks.scanner = [&](bool mailboxes, const ods::ODSSettingsPtr&, plat::Handle) -> DWORD {
    if (!mailboxes) publicFolderStarted = true;
    plat::WaitForSingle(release, INFINITE);
    plat::SetEvent(ended);
    return 0;
  };
  hooks.count = [&](bool, uint32_t& messages, uint32_t& roots) {
    messages = 10;
    roots = 2;
    plat::SetEvent(globalStop);
  };
  const auto [code, advanced] = RunTask(Task(1, 0));
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(publicFolderStarted);
  EXPECT_GE(advanced, kScannerStopBudgetMs);
  EXPECT_LT(advanced, kScannerStopBudgetMs + kProgressPassMs);
  EXPECT_EQ(statistics.Copy().Mailboxes.EntriesTotal, 2u);
  EXPECT_TRUE(driver->ScannersLeftRunning());
  // A stopped service starts nothing.
  EXPECT_EQ(RunTask(Task(0, 0)).first, -2);
  plat::SetEvent(release);
  EXPECT_EQ(plat::WaitForSingle(ended, INFINITE), WAIT_OBJECT_0);
  plat::CloseHandle(release);
  plat::CloseHandle(ended);
}

TEST_F(ScanDriverTest, AStartWhileAScanRunsStartsNothing) {
  const plat::Handle release = plat::CreateEvent(true, false);
  std::atomic<int> starts{0};
  hooks.scanner = [&](bool, const ods::ODSSettingsPtr&, plat::Handle stop) -> DWORD {
    ++starts;
    const plat::Handle w[2] = {release, stop};
    plat::WaitForMultiple(2, w, false, INFINITE);
    return 0;
  };
  hooks.count = [&](bool, uint32_t&, uint32_t&) {
    EXPECT_TRUE(driver->StartODScanning(Task(1, 0)));
    plat::SetEvent(release);
  };
  EXPECT_EQ(RunTask(Task(1, 0)).first, 0);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_FALSE(driver->ScannersLeftRunning());
  plat::CloseHandle(release);
}

TEST(ScanProgress, EstimatesFromTheTimePerItem) {
  struct ProgressCase {
    uint32_t elapsed, total, done, elapsedOut, remainingOut;
  };
  const ProgressCase cases[] = {
      {20, 10, 4, 2000, 3000}, {20, 10, 0, 2000, 0}, {20, 3, 4, 2000, 0}, {7, 9, 2, 700, 2400}};
  for (const ProgressCase& c : cases) {
    const Progress p = ProgressOf(c.elapsed, c.total, c.done);
    EXPECT_EQ(p.elapsed, c.elapsedOut);
    EXPECT_EQ(p.remaining, c.remainingOut);
  }
}

TEST(ScanTexts, StampsAndDurations) {
  plat::TestClock clock;
  clock.SetWall(std::chrono::system_clock::time_point(std::chrono::seconds(1)));
  EXPECT_EQ(FileTimeStamp(), "116444736010000000");
  EXPECT_EQ(DurationText(3 * 3600 + 4 * 60 + 5), "   3 hour(s)  4 minute(s)  5 second(s)");
  EXPECT_EQ(ResultCode(TaskKind::Initial, Outcome::Failed), 5u);
}

}  // namespace
}  // namespace velmoran::nvstrods
