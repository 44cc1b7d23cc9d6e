#include "foundation/statistics/engine_dates.h"

#include <gtest/gtest.h>

namespace velmoran::stats {
namespace {

TEST(DateText, Table) {
  struct Case {
    const char* text;
    int order;
    int rc, y, m, d;
  } cases[] = {
      // The database texts the engines write, in their orders.
      {"2010-04-01", kYearMonthDay, 0, 2010, 4, 1},
      {"2010 Apr 01", kYearMonthDay, 0, 2010, 4, 1},
      {"10/04/01", kYearMonthDay, 0, 2010, 4, 1},
      {"2010.April.1", kYearMonthDay, 0, 2010, 4, 1},
      {"2010.APRIL.1", kYearMonthDay, 0, 2010, 4, 1},
      {"15.03.07", kDayMonthYear, 0, 2007, 3, 15},
      {"Mar 5, 2010", kMonthDayYear, 0, 2010, 3, 5},
      {"september/30/2001", kMonthDayYear, 0, 2001, 9, 30},
      // Two-digit years.
      {"69-01-01", kYearMonthDay, 0, 2069, 1, 1},
      {"70-01-01", kYearMonthDay, 0, 1970, 1, 1},
      {"99-12-31", kYearMonthDay, 0, 1999, 12, 31},
      // Leap years.
      {"2010-02-29", kYearMonthDay, -1, 0, 0, 0},
      {"2008-02-29", kYearMonthDay, 0, 2008, 2, 29},
      {"1900-02-29", kYearMonthDay, -1, 0, 0, 0},
      {"2000-02-29", kYearMonthDay, 0, 2000, 2, 29},
      // Not dates.
      {"2024-13-01", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04-31", kYearMonthDay, -1, 0, 0, 0},
      {"2010-04", kYearMonthDay, -1, 0, 0, 0},
      {"2010-04-01-02", kYearMonthDay, -1, 0, 0, 0},
      {"Foo 1 2020", kMonthDayYear, -1, 0, 0, 0},
      {"", kYearMonthDay, -1, 0, 0, 0},
      {"2010-04-01", 3, -1, 0, 0, 0},
      {"2010-04-99999999999999999999", kYearMonthDay, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int y = 0, m = 0, d = 0;
    EXPECT_EQ(parse_date_text(c.text, &y, &m, &d, c.order), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(y, c.y) << c.text;
      EXPECT_EQ(m, c.m) << c.text;
      EXPECT_EQ(d, c.d) << c.text;
    }
  }
}

TEST(DateText, RowDateIsVersionElseDateCutAtLastUnderscore) {
  struct Case {
    const char* version;
    const char* date;
    bool dated;
    int y, m, d;
  } cases[] = {
      {"2010-04-01_3", "", true, 2010, 4, 1},
      {"2010-04-01_x_3", "", true, 2010, 4, 1},  // "2010-04-01_x": the day's leading digits
      {"2010-04_01", "", false, 0, 0, 0},        // "2010-04" is no date
      {"", "2009-01-02", true, 2009, 1, 2},
      {"2011-05-06", "2009-01-02", true, 2011, 5, 6},
      {"garbage", "2009-01-02", false, 0, 0, 0},  // the version wins even when it is no date
      {"", "", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EngineRow row;
    std::snprintf(row.dbVersion, sizeof(row.dbVersion), "%s", c.version);
    std::snprintf(row.dbDate, sizeof(row.dbDate), "%s", c.date);
    int y = 0, m = 0, d = 0;
    EXPECT_EQ(EngineRowDate(row, y, m, d), c.dated) << c.version << " / " << c.date;
    if (c.dated) {
      EXPECT_EQ(y * 10000 + m * 100 + d, c.y * 10000 + c.m * 100 + c.d) << c.version;
    }
  }
}

TEST(DateText, MidnightLocalTime) {
  time_t t = make_date_time(2010, 4, 1);
  struct tm local {};
  ASSERT_NE(localtime_r(&t, &local), nullptr);
  EXPECT_EQ(local.tm_year, 110);
  EXPECT_EQ(local.tm_mon, 3);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_min, 0);
}

}  // namespace
}  // namespace velmoran::stats
