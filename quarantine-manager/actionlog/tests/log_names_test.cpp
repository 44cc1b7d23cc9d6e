// The action log's own file names and its rotation period.
#include <gtest/gtest.h>

#include "quarantine-manager/actionlog/action_log.h"

namespace vlt {
namespace {

TEST(ActionLogNames, OnlyTheExactFormIsTheLogsOwn) {
  struct Case {
    const char* name;
    bool own;
    LogFileName parsed;
  };
  const Case cases[] = {
      {"quarantine.2024-01-31_07.log", true, {2024, 1, 31, 7}},
      {"quarantine.2024-02-01_100.log", true, {2024, 2, 1, 100}},
      {"quarantine.2024-02-01_123456789.log", true, {2024, 2, 1, 123456789}},
      {"quarantine.2024-02-01_7.log", false, {}},           // one digit
      {"quarantine.2024-02-01_1234567890.log", false, {}},  // more than the number can hold
      {"quarantine.2024-02-01_07.log.bak", false, {}},
      {"Quarantine.2024-02-01_07.log", false, {}},
      {"quarantine.2024-13-01_07.log", false, {}},
      {"quarantine.2024-02-1_07.log", false, {}},
      {"quarantine.2024-02-01_0x.log", false, {}},
      {"quarantine.2024-02-01-07.log", false, {}},
      {"notes.txt", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    LogFileName n;
    EXPECT_EQ(ParseLogFileName(c.name, n), c.own) << c.name;
    if (c.own) {
      EXPECT_EQ(n, c.parsed) << c.name;
    }
  }
  // Older first by date, then by number (not by text: _100 follows _99).
  LogFileName a, b, c;
  ASSERT_TRUE(ParseLogFileName("quarantine.2024-02-01_99.log", a));
  ASSERT_TRUE(ParseLogFileName("quarantine.2024-02-01_100.log", b));
  ASSERT_TRUE(ParseLogFileName("quarantine.2024-01-31_500.log", c));
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(c < a);
  EXPECT_EQ(FormatLogFileName(CalendarTime{2024, 2, 1}, 8), "quarantine.2024-02-01_08.log");
  EXPECT_EQ(FormatLogFileName(CalendarTime{2024, 2, 1}, 101), "quarantine.2024-02-01_101.log");
}

TEST(ActionLogNames, RotationPeriodIsWholeSecondsAndNeverZero) {
  const std::pair<int32_t, uint32_t> cases[] = {{8640000, 86400000}, {150, 1000}, {99, 1000},
                                                {0, 1000},           {-5, 1000},  {INT32_MAX, 4294967000u}};
  for (auto [hundredths, ms] : cases) EXPECT_EQ(RotationPeriodMs(hundredths), ms) << hundredths;
}

}  // namespace
}  // namespace vlt
