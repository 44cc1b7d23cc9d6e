#pragma once
// DATEDIFF's boundary counting in cases: the layer's own count (values_test)
// and each back end's translation of the call (backends_itest) must agree
// with every row. Units by any of their names; dates as the layer accepts
// them.
#include <cstdint>

namespace plat::sqldb::test {

struct DateDiffCase {
  const char* unit;
  const char* from;
  const char* to;
  int64_t diff;
};

inline constexpr DateDiffCase kDateDiffCases[] = {
    {"minute", "2024-01-01 12:00:59.900", "2024-01-01 12:01:00.000", 1},  // 100 ms, one boundary
    {"mi", "2024-01-01 12:00:00.000", "2024-01-01 12:00:59.999", 0},      // almost a minute, none
    {"n", "2024-01-01 12:01:00", "2024-01-01 12:00:59", -1},
    {"second", "2024-01-01 00:00:00.999", "2024-01-01 00:00:01.000", 1},
    {"ss", "1969-12-31 23:59:59.500", "1970-01-01 00:00:00.400", 1},  // across the epoch
    {"hour", "2024-01-01 10:59:59", "2024-01-01 11:00:00", 1},
    {"day", "2024-01-01 23:59:59", "2024-01-02 00:00:00", 1},
    {"week", "2024-01-06", "2024-01-07", 1},  // Saturday to Sunday
    {"wk", "2024-01-07", "2024-01-13", 0},
    {"ww", "1969-12-27", "1969-12-28", 1},  // a Sunday before the epoch
    {"month", "2024-01-31", "2024-02-01", 1},
    {"quarter", "2024-03-31", "2024-04-01", 1},
    {"year", "2024-12-31 23:59:59.999", "2025-01-01", 1},
    {"ms", "2024-01-01 00:00:00.001", "2024-01-01 00:00:00.000", -1},
    {"millisecond", "1969-12-31 23:59:59.999", "1970-01-01", 1},
};

}  // namespace plat::sqldb::test
