// Policy text files given to the import.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "standins/agent/policy_text.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<nvpolicy::SetEntry> entries;
  nvpolicy::ParseError err;
  nvpolicy::ParsePolicyText(std::string_view(reinterpret_cast<const char*>(data), size), entries, err);
  return 0;
}
