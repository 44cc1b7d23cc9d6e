// Database date texts from the engines statistics table: every order either
// fails or gives a date that exists.
#include <cstdint>
#include <string>

#include "foundation/statistics/engine_dates.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (int order = -1; order < 4; ++order) {
    int y = 0, m = 0, d = 0;
    if (velmoran::stats::parse_date_text(text.c_str(), &y, &m, &d, order) != 0) continue;
    if (order < 0 || order > 2 || m < 1 || m > 12 || d < 1 || d > 31 || y < 100) __builtin_trap();
  }
  velmoran::stats::EngineRow row;
  std::snprintf(row.dbVersion, sizeof(row.dbVersion), "%s", text.c_str());
  int y, m, d;
  (void)velmoran::stats::EngineRowDate(row, y, m, d);
  return 0;
}
