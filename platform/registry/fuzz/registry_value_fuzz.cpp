// Typed reads of arbitrary value bytes: the first four bytes pick the stored
// type, the rest is the data.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plat::reg;
  if (size < 4) return 0;
  DWORD type = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
               (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
  const uint8_t* p = data + 4;
  size_t n = size - 4;
  DWORD d = 0;
  QWORD q = 0;
  std::string s;
  std::vector<std::string> m;
  (void)DecodeDword(type, p, n, d);
  (void)DecodeQword(type, p, n, q);
  (void)DecodeString(type, p, n, s);
  if (DecodeMultiString(type, p, n, m) == ERROR_SUCCESS) {
    // What was read writes back and reads again as the same list.
    auto bytes = EncodeMultiString(m);
    std::vector<std::string> again;
    if (DecodeMultiString(REG_MULTI_SZ, bytes.data(), bytes.size(), again) != ERROR_SUCCESS || again != m) abort();
  }
  return 0;
}
