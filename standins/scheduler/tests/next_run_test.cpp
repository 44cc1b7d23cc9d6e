// Start times of triggers in local time, in a zone with daylight saving
// (Europe/Berlin: 2026-03-29 02:00 -> 03:00, 2026-10-25 03:00 -> 02:00).
#include <optional>

#include <gtest/gtest.h>

#include "standins/scheduler/next_run.h"
#include "standins/scheduler/tests/work_item_fixture.h"
#include "standins/scheduler/work_items.h"

namespace velmoran::scheduler {
namespace {

using test::Local;
using test::TriggerAt;

TEST(NextRunTest, StartTimesFollowTheLocalCalendar) {
  test::ScopedTz tz("Europe/Berlin");
  const auto weekly = TriggerAt(TASK_TIME_TRIGGER_WEEKLY, Local(2026, 12, 16, 10, 0));  // a Wednesday
  auto weeklyFromMonday = weekly;
  weeklyFromMonday.beginDay = 14;
  auto fortnightly = weekly;
  fortnightly.weeksInterval = 2;
  auto everyThirdDay = TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 5, 1, 6, 0));
  everyThirdDay.daysInterval = 3;
  auto until = TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 5, 1, 6, 0));
  until.flags = TASK_TRIGGER_FLAG_HAS_END_DATE, until.endYear = 2026, until.endMonth = 5, until.endDay = 2;
  auto repeated = TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 5, 1, 9, 0));
  repeated.minutesInterval = 30, repeated.minutesDuration = 120;
  auto february = TriggerAt(TASK_TIME_TRIGGER_MONTHLYDATE, Local(2026, 1, 31, 0, 30));
  february.monthsMask = 0x2;
  const auto monthly31 = TriggerAt(TASK_TIME_TRIGGER_MONTHLYDATE, Local(2026, 1, 31, 0, 30));
  ASSERT_EQ(monthly31.daysMask, 1u << 30);

  struct Case {
    const char* what;
    TASK_TRIGGER trigger;
    time_t after;
    std::optional<time_t> expected;
  };
  const Case cases[] = {
      {"once, before", TriggerAt(TASK_TIME_TRIGGER_ONCE, Local(2026, 3, 10, 9, 0)), Local(2026, 3, 1, 0, 0),
       Local(2026, 3, 10, 9, 0)},
      {"once, at its time", TriggerAt(TASK_TIME_TRIGGER_ONCE, Local(2026, 3, 10, 9, 0)), Local(2026, 3, 10, 9, 0),
       std::nullopt},
      {"daily, same day", TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 27, 9, 0)), Local(2026, 3, 27, 8, 59, 59),
       Local(2026, 3, 27, 9, 0)},
      {"daily, next day", TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 27, 9, 0)), Local(2026, 3, 27, 9, 0),
       Local(2026, 3, 28, 9, 0)},
      {"daily, across spring change", TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 27, 9, 0)),
       Local(2026, 3, 28, 10, 0), Local(2026, 3, 29, 9, 0)},
      {"daily, across autumn change", TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 27, 9, 0)),
       Local(2026, 10, 24, 10, 0), Local(2026, 10, 25, 9, 0)},
      {"daily, in the skipped hour", TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 27, 2, 30)),
       Local(2026, 3, 28, 3, 0), Local(2026, 3, 29, 3, 30)},
      {"daily, before its begin", TriggerAt(TASK_TIME_TRIGGER_DAILY, Local(2026, 3, 27, 9, 0)),
       Local(2025, 1, 1, 0, 0), Local(2026, 3, 27, 9, 0)},
      {"every third day", everyThirdDay, Local(2026, 5, 1, 7, 0), Local(2026, 5, 4, 6, 0)},
      {"daily, end date", until, Local(2026, 5, 1, 7, 0), Local(2026, 5, 2, 6, 0)},
      {"daily, after its end", until, Local(2026, 5, 2, 7, 0), std::nullopt},
      {"repeated within the day", repeated, Local(2026, 5, 2, 9, 40), Local(2026, 5, 2, 10, 0)},
      {"repeated, past the duration", repeated, Local(2026, 5, 2, 10, 30), Local(2026, 5, 3, 9, 0)},
      {"weekly, on Wednesday", weekly, Local(2026, 12, 16, 10, 0), Local(2026, 12, 23, 10, 0)},
      {"weekly, only Wednesday", weeklyFromMonday, Local(2026, 12, 14, 0, 0), Local(2026, 12, 16, 10, 0)},
      {"every second week", fortnightly, Local(2026, 12, 16, 10, 0), Local(2026, 12, 30, 10, 0)},
      {"monthly 31st, skips February", monthly31, Local(2026, 1, 31, 1, 0), Local(2026, 3, 31, 0, 30)},
      {"monthly 31st, skips April", monthly31, Local(2026, 3, 31, 1, 0), Local(2026, 5, 31, 0, 30)},
      {"monthly 31st of February only", february, Local(2026, 1, 1, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(CheckTrigger(c.trigger), S_OK) << c.what;
    EXPECT_EQ(NextRunTime(c.trigger, c.after), c.expected) << c.what;
  }
  // The wall time stays; the day across the spring change is an hour short.
  EXPECT_EQ(Local(2026, 3, 29, 9, 0) - Local(2026, 3, 28, 9, 0), 23 * 3600);
  EXPECT_EQ(FormatLocalTime(Local(2026, 3, 29, 9, 0)), "2026-03-29 09:00");
}

}  // namespace
}  // namespace velmoran::scheduler
