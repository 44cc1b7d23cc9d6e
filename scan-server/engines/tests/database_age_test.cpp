#include "scan-server/engines/database_age.h"

#include <gtest/gtest.h>

namespace nvavsd {
namespace {

TEST(DateText, Table) {
  struct Case {
    const char* text;
    int order;
    int rc, y, m, d;
  } cases[] = {
      {"2024-03-15", kYearMonthDay, 0, 2024, 3, 15},
      {"15.03.07", kDayMonthYear, 0, 2007, 3, 15},
      {"15.03.85", kDayMonthYear, 0, 1985, 3, 15},
      {"Mar 5, 2010", kMonthDayYear, 0, 2010, 3, 5},
      {"september/30/2001", kMonthDayYear, 0, 2001, 9, 30},
      {"2024-02-29", kYearMonthDay, 0, 2024, 2, 29},
      {"2023-02-29", kYearMonthDay, -1, 0, 0, 0},
      {"1900-02-29", kYearMonthDay, -1, 0, 0, 0},
      {"2000-02-29", kYearMonthDay, 0, 2000, 2, 29},
      {"2024-13-01", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04-31", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04-01-02", kYearMonthDay, -1, 0, 0, 0},
      {"Foo 1 2020", kMonthDayYear, -1, 0, 0, 0},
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

}  // namespace
}  // namespace nvavsd
