// The rollback-log reader on arbitrary bytes: every record it keeps formats
// back to a line that reads as the same record.
#include <string>
#include <string_view>

#include "standins/setup-engine/nvisu/rollback_log.h"
#include "tests/support/fuzz_target.h"

namespace se = velmoran::setup_engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  se::RollbackLog log = se::ParseRollbackLog(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& r : log.records) {
    std::string text = std::string(se::kRollbackMagic) + "\t1\n" + se::FormatRecord(r.fields);
    se::RollbackLog again = se::ParseRollbackLog(text);
    if (!again.valid || again.records.size() != 1 || again.records[0].fields != r.fields) __builtin_trap();
  }
  return 0;
}
