// Server configuration texts as the client reads them for spam support and
// the spam rulebase version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan-client/manager/nvcip_interaction.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string prefix;
  velmoran::scanclient::ReadSupport(text, prefix);
  if (!prefix.empty() && (prefix.size() > text.size() + 21 || prefix.back() != ' ')) __builtin_trap();
  return 0;
}
