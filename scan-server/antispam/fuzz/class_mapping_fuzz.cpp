// The CSDKSpamClassMapping text: every entry of the table stays an SCL of
// 1 to 9 whatever the text holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scan-server/antispam/ctengine.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int table[3] = {2, 5, 8};
  nvavsd::ctengine_parse_class_mapping(std::string_view(reinterpret_cast<const char*>(data), size), table);
  for (int v : table) {
    if (v < 1 || v > 9) std::abort();
  }
  return 0;
}
