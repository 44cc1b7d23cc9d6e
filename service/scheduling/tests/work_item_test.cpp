// What a row of scheduled scans becomes: the TaskID check, the work item's
// name and parameters, and its trigger in local time (a zone with DST).
#include "service/scheduling/work_item.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/support/scoped_tz.h"

namespace {

using namespace velmoran::scheduling;
namespace sch = velmoran::scheduler;

class LocalZone : public ::testing::Test {
 protected:
  velmoran::test::ScopedTz m_zone{"Europe/Berlin"};
};

TEST(WorkItemTest, TaskIdsThatCouldChangeTheCommandOrTheFileNameAreRefused) {
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {"{0F4C2A1B}", true},
      {"Task_7.weekly", true},
      {std::string(127, 'A'), true},
      {std::string(128, 'A'), false},
      {"", false},
      {" -a", false},
      {"x-a", false},
      {"../x", false},
      {"a\\b", false},
      {"a\"b", false},
      {"a b", false},
      {"a\tb", false},
      {std::string("a\x01" "b"), false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableTaskId(c.id), c.accepted) << c.id;
}

TEST(WorkItemTest, NamesAreSanitisedAndBounded) {
  EXPECT_EQ(WorkItemName("Daily: mail/public", "T1"), "NVAVMSE - Daily  mail public (T1)");
  EXPECT_EQ(WorkItemName("", "T2"), "NVAVMSE - EmptyName (T2)");
  EXPECT_EQ(WorkItemName("a\\*?\"<>|\x1f" "b", "T3"), "NVAVMSE - a        b (T3)");
  EXPECT_EQ(WorkItemParameters("T1"), " -id:T1");
  // A long name is cut on a character boundary so that the TaskID stays whole.
  std::string longName;
  for (int i = 0; i < 200; ++i) longName += "\xC3\xA4";
  const std::string id(127, 'Z');
  const std::string item = WorkItemName(longName, id);
  EXPECT_LE(item.size(), sch::kMaxWorkItemName);
  EXPECT_EQ(item.substr(item.size() - id.size() - 3), " (" + id + ")");
  EXPECT_EQ((item.size() - std::string(kWorkItemPrefix).size() - id.size() - 3) % 2, 0u);
}

TEST_F(LocalZone, TriggersFollowTheRecurrenceAndTheLocalStart) {
  struct Case {
    int32_t recurrence;
    int64_t start;
    sch::TASK_TRIGGER_TYPE type;
    WORD year, month, day, hour, minute;
  } cases[] = {
      // Daily, the first hour of summer time (01:15 UTC).
      {1, 1774746900, sch::TASK_TIME_TRIGGER_DAILY, 2026, 3, 29, 3, 15},
      // Weekly, a Wednesday.
      {2, 1767772800, sch::TASK_TIME_TRIGGER_WEEKLY, 2026, 1, 7, 9, 0},
      // Monthly on the 31st: still the 30th in UTC.
      {3, 1769815800, sch::TASK_TIME_TRIGGER_MONTHLYDATE, 2026, 1, 31, 0, 30},
      {7, 1782894600, sch::TASK_TIME_TRIGGER_ONCE, 2026, 7, 1, 10, 30},
      {0, 1782894600, sch::TASK_TIME_TRIGGER_ONCE, 2026, 7, 1, 10, 30},
  };
  for (const auto& c : cases) {
    sch::TASK_TRIGGER t;
    ASSERT_TRUE(MakeTrigger(c.recurrence, c.start, &t));
    EXPECT_EQ(t.cbTriggerSize, sch::kTaskTriggerSize);
    EXPECT_EQ(t.triggerType, c.type) << c.recurrence;
    EXPECT_EQ(std::tuple(t.beginYear, t.beginMonth, t.beginDay, t.startHour, t.startMinute),
              std::tuple(c.year, c.month, c.day, c.hour, c.minute))
        << c.recurrence;
    EXPECT_EQ(std::tuple(t.endYear, t.minutesDuration, t.minutesInterval, t.flags), std::tuple(0, 0u, 0u, 0u));
  }
  sch::TASK_TRIGGER t;
  MakeTrigger(1, 1774746900, &t);
  EXPECT_EQ(t.daysInterval, 1);
  MakeTrigger(2, 1767772800, &t);
  EXPECT_EQ(std::tuple(t.weeksInterval, t.daysOfTheWeek), std::tuple(WORD{1}, sch::TASK_WEDNESDAY));
  MakeTrigger(3, 1769815800, &t);
  EXPECT_EQ(std::tuple(t.daysMask, t.monthsMask), std::tuple(1u << 30, WORD{0xFFF}));
}

TEST(WorkItemTest, TheScannerLiesBesideTheProgram) {
  EXPECT_EQ(LocateScanner("/opt/vm/bin").path, "/opt/vm/bin/nvstrods");
  EXPECT_EQ(LocateScanner("/opt/vm/bin").directory, "/opt/vm/bin");
  const ScannerLocation self = LocateScanner("");
  ASSERT_FALSE(self.directory.empty());
  EXPECT_EQ(self.path, self.directory + "/nvstrods");
}

}  // namespace
