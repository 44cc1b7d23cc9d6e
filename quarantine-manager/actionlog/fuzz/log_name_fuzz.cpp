// The action log's name parser on any directory entry: a name it takes as
// the log's own formats back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarantine-manager/actionlog/action_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  vlt::LogFileName parsed;
  if (!vlt::ParseLogFileName(name, parsed)) return 0;
  const std::string again =
      vlt::FormatLogFileName(vlt::CalendarTime{parsed.year, parsed.month, parsed.day, 0, 0, 0}, parsed.sequence);
  vlt::LogFileName reparsed;
  if (!vlt::ParseLogFileName(again, reparsed) || !(reparsed == parsed)) std::abort();
  // Leading zeros beyond two digits are the only difference allowed.
  if (again.size() > name.size()) std::abort();
  return 0;
}
