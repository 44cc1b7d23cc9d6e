// Fuzzes the reader of the X-MS-Exchange-Organization-SCL value over
// arbitrary bytes in a heap buffer of exactly their size: it agrees with
// the C library's strtol, bounded to int, on every text without NUL.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "smtp-sink/scanner/spam_control.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::smtpsink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto buffer = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(buffer.get(), data, size);
  const std::string_view text(buffer.get(), size);
  const int value = ReadSclValue(text);
  if (value == INT_MIN) std::abort();
  const std::string terminated(text);
  if (terminated.find('\0') != std::string::npos) return 0;
  // Base 10, after the C locale's white space, as the reader takes it.
  const long expected = std::strtol(terminated.c_str(), nullptr, 10);
  const long bounded = expected > INT_MAX ? INT_MAX : expected < -INT_MAX ? -INT_MAX : expected;
  if (value != bounded) std::abort();
  return 0;
}
