// The sender-IP search over message headers: whatever it finds is a dotted
// quad of the searched header block, outside the trusted set, and not part
// of a longer dotted number. The first byte picks the trusted networks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scan-server/antispam/ctengine.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nvavsd;
  static CAddressSet none{{CAddressSet::Separators::Comma, true, "IP ignore list"}};
  static CAddressSet some{{CAddressSet::Separators::Comma, true, "IP ignore list"}};
  static bool loaded = (none.load(""), some.load("10.0.0.0/8, 192.168.*.*, 1-9.1-9.1-9.1-9"), true);
  (void)loaded;
  if (size == 0) return 0;
  const CAddressSet& trusted = data[0] & 1 ? some : none;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string found;
  if (!get_sender_ip_addr(in, trusted, found)) return 0;
  // Four parts of 1 to 3 digits, each at most 255, found in the input.
  size_t parts = 0;
  size_t digits = 0;
  int value = 0;
  for (char c : found + ".") {
    if (c == '.') {
      if (digits == 0 || digits > 3 || value > 255) std::abort();
      ++parts;
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
      value = value * 10 + (c - '0');
    } else {
      std::abort();
    }
  }
  if (parts != 4 || in.find(found) == std::string_view::npos) std::abort();
  if (trusted.contains(found)) std::abort();
  return 0;
}
