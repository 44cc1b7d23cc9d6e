// Fuzzes the test engine module's script parser.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "standins/scanfw/test_script.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scanfw::testemx::Script script;
  std::string error;
  scanfw::testemx::ParseScript(std::string_view(reinterpret_cast<const char*>(data), size), &script, &error);
  return 0;
}
