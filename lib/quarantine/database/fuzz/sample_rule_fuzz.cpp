// The sample-submission rule parser on any policy line: a rule it takes has
// the text after its comma and separator as the pattern, unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/quarantine/database/vlt_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vlt::SampleRule rule;
  const bool taken = vlt::ParseSampleRule(text, rule);
  const size_t comma = text.find(',');
  if (taken != (comma != std::string::npos)) std::abort();
  if (!taken) return 0;
  const std::string expected = comma + 2 <= text.size() ? text.substr(comma + 2) : std::string();
  if (rule.pattern != expected) std::abort();
  return 0;
}
