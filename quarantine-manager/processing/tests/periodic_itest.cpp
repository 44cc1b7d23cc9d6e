// The timers of the background processing on the test clock: retention per
// reason with its exceptions, the statistics reload, the quick-restart
// delay, the unsafe-items timer and its watcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/registry/registry.h"
#include "platform/sqldb/datetime.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/processing/tests/processing_fixture.h"

namespace vlt::processing_test {
namespace {

constexpr int64_t kDayMs = 86400000;
constexpr int32_t kHundredthsPerDay = 8640000;

class TimerTest : public ProcessingTest {
 protected:
  void SetUp() override {
    m_clock = std::make_unique<plat::TestClock>();
    Start(Backend::SQLite);
    // The defaults of policy: 30 days, examined every hour.
    m_env.m_values.m_globalRetentionPeriod = 30 * kHundredthsPerDay;
    m_env.m_values.m_globalCleanUpInterval = 360000;
    m_env.Apply();
    m_settler = std::thread([this] { Settle(); });
  }
  void TearDown() override {
    // Routines still running may be in the embedded database's short busy
    // sleeps, which end only when the clock moves.
    m_settle = true;
    ProcessingTest::TearDown();
    m_stop = true;
    if (m_settler.joinable()) m_settler.join();
    m_clock.reset();
  }
  // While m_settle is set, moves the clock over the waits that end within a
  // few milliseconds (the busy sleeps of the database), never over a timer's.
  void Settle() {
    while (!m_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!m_settle) continue;
      const uint64_t next = m_clock->NextDeadline(), now = m_clock->Now();
      if (next != plat::kNoDeadline && next > now && next - now <= kBusySleepMs) m_clock->Advance(next - now);
    }
  }
  // Moves the item's submission back by `days`.
  void Age(int64_t id, double days) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            plat::WallNow().time_since_epoch())
                            .count();
    m_env.Sql("UPDATE Messages SET SubmitTime=? WHERE QuarantineId=?",
              {Value::Text(plat::sqldb::FormatDateTime(now - static_cast<int64_t>(days * kDayMs))), Value::Int(id)});
  }
  int64_t Action(int64_t id) { return Column(id, "ProcessAction"); }
  // Advances the clock and lets the timer routines that fell due run.
  void Advance(uint64_t ms) {
    m_clock->Advance(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The same to a time on the clock (Settled may have moved it a little).
  void AdvanceTo(uint64_t at) { Advance(at - m_clock->Now()); }
  void WriteStopTime(plat::reg::Key& key, DWORD minutes) {
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword(kStopTimeValue, minutes), ERROR_SUCCESS);
  }

  // Eventually, with the clock moved over the busy sleeps of routines that
  // fell due together (no timer is due within kBusySleepMs then).
  template <class Pred>
  bool Settled(Pred pred) {
    m_settle = true;
    const bool done = Eventually(pred);
    m_settle = false;
    return done;
  }

  static constexpr uint64_t kBusySleepMs = 5;
  std::unique_ptr<plat::TestClock> m_clock;
  std::atomic<bool> m_settle{false}, m_stop{false};
  std::thread m_settler;
};

TEST_F(TimerTest, RetentionPerReasonWithItsExceptions) {
  m_env.m_values.m_cleanUpExceptions[6] = {true, 7 * kHundredthsPerDay, 60000};  // Spam: 7 days, every 600 s
  m_env.m_values.m_cleanUpExceptions[0] = {false, kHundredthsPerDay, 100};       // Infected: not enabled
  m_env.Apply();
  const int64_t spamOld = Mail("From: a\r\n\r\nx\r\n"), spamYoung = Mail("From: a\r\n\r\ny\r\n");
  const int64_t infectedOld = Attachment("a.exe", "a"), infectedYoung = Attachment("b.exe", "b");
  Age(spamOld, 8);
  Age(spamYoung, 6);
  Age(infectedOld, 31);
  Age(infectedYoung, 8);
  const std::string spamFile = StoragePath(spamOld);
  const uint64_t start = m_clock->Now();
  m_processing->InitializeAutoDeleteTimers(false);
  EXPECT_EQ(m_processing->AutoDeleteTimerCount(), 9u);

  // The first runs 30 s after the start.
  AdvanceTo(start + kFirstCleanupRunMs - 1);
  EXPECT_EQ(Action(spamOld), 0);
  AdvanceTo(start + kFirstCleanupRunMs);
  ASSERT_TRUE(Settled([&] { return Action(spamOld) == kActionDelete && Action(infectedOld) == kActionDelete; }));
  EXPECT_EQ(Action(spamYoung), 0);
  EXPECT_EQ(Action(infectedYoung), 0);
  m_processing->DeletingPass();
  EXPECT_EQ(m_env.Count(), 2);
  EXPECT_FALSE(fs::exists(spamFile));
  const std::string log = m_env.ActionLog();
  EXPECT_NE(log.find("[info];  Automatic deletion of spam content started."), std::string::npos) << log;
  EXPECT_NE(log.find("[info];  Automatic deletion of infected content finished."), std::string::npos) << log;

  // Then every 600 s for spam, every hour for infected items.
  Age(spamYoung, 8);
  Age(infectedYoung, 31);
  AdvanceTo(start + kFirstCleanupRunMs + 600000 - 1);
  EXPECT_EQ(Action(spamYoung), 0);
  AdvanceTo(start + kFirstCleanupRunMs + 600000);
  ASSERT_TRUE(Settled([&] { return Action(spamYoung) == kActionDelete; }));
  AdvanceTo(start + kFirstCleanupRunMs + 3600000 - 1);
  EXPECT_EQ(Action(infectedYoung), 0);
  AdvanceTo(start + kFirstCleanupRunMs + 3600000);
  EXPECT_TRUE(Settled([&] { return Action(infectedYoung) == kActionDelete; }));
}

TEST_F(TimerTest, NothingIsDeletedBeforePolicyWasRead) {
  // A manager that could not read policy (no agent) holds the built-in
  // values, a retention of 0 among them.
  vlt::CSettings unread(nullptr);
  g_settings = &unread;
  const int64_t item = Attachment("a.exe", "a");
  Age(item, 1);
  const uint64_t start = m_clock->Now();
  m_processing->InitializeAutoDeleteTimers(false);
  AdvanceTo(start + kFirstCleanupRunMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Action(item), 0);
  EXPECT_EQ(m_env.ActionLog().find("Automatic deletion of"), std::string::npos);
  m_processing->InitializeAutoDeleteTimers(true);  // no timer left on the local settings
  g_settings = &m_env.m_settings;
}

TEST_F(TimerTest, AQuickRestartDelaysTheFirstRunsButNotTheStatistics) {
  const int64_t old = Attachment("a.exe", "a");
  Age(old, 31);
  plat::reg::Key key;
  const CalendarTime now = LocalCalendar(plat::WallNow());
  WriteStopTime(key, static_cast<DWORD>(now.day * 1440 + now.hour * 60 + now.minute));  // stopped just now
  ASSERT_TRUE(m_processing->StartProcessing());
  // A row the statistics do not know yet.
  m_env.Sql("INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize) VALUES "
            "(0, 's', 'r', '2024-01-01', 500, 2097152)");
  Advance(kFirstCleanupRunMs);
  EXPECT_TRUE(Settled([&] { return m_env.m_statistics.getTotalNumItems() == 2; }));
  EXPECT_EQ(m_env.m_statistics.getCategory(Spam).uCategoryNumItems, 1u);
  EXPECT_EQ(Action(old), 0);
  Advance(3600000 - kFirstCleanupRunMs);
  EXPECT_TRUE(Settled([&] { return Action(old) != 0; }));  // marked, or deleted already
}

TEST_F(TimerTest, StopTimeCountsMinutesOfTheMonth) {
  // 15 May, 12:00 local time.
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 4, tm.tm_mday = 15, tm.tm_hour = 12, tm.tm_isdst = -1;
  m_clock->SetWall(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  const DWORD now = 15 * 1440 + 12 * 60;
  struct Case {
    DWORD stored;
    bool quick;
  };
  const Case cases[] = {{now, true}, {now - 30, true}, {now - 59, true}, {now - 60, false},
                        {31 * 1440 + 23 * 60 + 50, false}};  // the last day of the month before
  plat::reg::Key key;
  for (const Case& c : cases) {
    WriteStopTime(key, c.stored);
    EXPECT_EQ(m_processing->GetStopTimeFromRegistry(), c.quick) << c.stored;
  }
  ASSERT_EQ(key.SetString(kStopTimeValue, "1"), ERROR_SUCCESS);  // another type
  EXPECT_FALSE(m_processing->GetStopTimeFromRegistry());
  ASSERT_EQ(key.DeleteValue(kStopTimeValue), ERROR_SUCCESS);
  EXPECT_FALSE(m_processing->GetStopTimeFromRegistry());
  m_processing->SetStopTimeFromRegistry();
  DWORD written = 0;
  ASSERT_EQ(key.GetDword(kStopTimeValue, written), ERROR_SUCCESS);
  EXPECT_EQ(written, now);
}

TEST_F(TimerTest, UnsafeItemsTimerFollowsItsSettingAndMarksWhatIsLeft) {
  m_env.m_values.m_automaticallyProcessUnsafeMessages = 0;
  m_env.m_values.m_maxAttemptsProcessUnsafeMessages = 3;
  m_env.Apply();
  ASSERT_TRUE(m_processing->StartProcessing());
  EXPECT_EQ(m_processing->UnsafeTimerCount(), 0u);
  EXPECT_EQ(m_processing->FailedSubmissionTimerCount(), 1u);
  m_env.m_values.m_automaticallyProcessUnsafeMessages = 480;
  m_env.Apply();
  plat::SetEvent(g_hReprocessUnsafeMessagesTimeOutChangedEvent);
  ASSERT_TRUE(Eventually([&] { return m_processing->UnsafeTimerCount() == 1; }));
  const uint64_t changed = m_clock->Now();

  const int64_t again = Attachment("a.exe", "a", Unsafe), enough = Attachment("b.exe", "b", Unsafe);
  const int64_t busy = Attachment("c.exe", "c", Unsafe);
  m_env.Sql("UPDATE Messages SET ReprocessAttemptNumber=2");
  m_env.Sql("UPDATE Messages SET ReprocessAttemptNumber=3 WHERE QuarantineId=?", {Value::Int(enough)});
  m_env.Sql("UPDATE Messages SET ProcessState=1 WHERE QuarantineId=?", {Value::Int(busy)});
  // The first run one period (8 hours) after the change.
  AdvanceTo(changed + 8 * 3600000 - 1);
  EXPECT_EQ(Action(again), 0);
  AdvanceTo(changed + 8 * 3600000);
  ASSERT_TRUE(Settled([&] { return Action(again) == kActionReprocess; }));
  EXPECT_EQ(Action(enough), 0);
  EXPECT_EQ(Action(busy), 0);
  // With the final action "release", the one at its last attempt is released.
  m_env.m_values.m_finalActionOnUnsafeMessages = 2;
  m_env.Apply();
  m_processing->PreparingUnsafeMessagesToRelease();
  EXPECT_EQ(Action(enough), kActionReleaseAndRemove);
}

TEST(TimerPeriods, WholeSecondsAtLeastOneAtMostATimersReach) {
  const std::pair<int64_t, uint32_t> cases[] = {
      {0, 1000}, {99, 1000}, {100, 1000}, {150, 1000}, {60000, 600000}, {INT32_MAX, kMaxTimerPeriodMs}};
  for (const auto& [hundredths, ms] : cases) EXPECT_EQ(TimerPeriodMs(hundredths), ms) << hundredths;
}

}  // namespace
}  // namespace vlt::processing_test
