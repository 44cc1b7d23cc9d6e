// The property-value formatter of DumpItemProperties: any tag and value give
// a bounded, terminated text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store-scanner/vsapi/item_props.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::storescan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  SPropValue v;
  std::memcpy(&v.ulPropTag, data, 4);
  std::memcpy(&v.l, data + 4, 4);
  std::memcpy(&v.ft, data + 8, 8);
  const std::string text(reinterpret_cast<const char*>(data + 16), size - 16);
  const std::string terminated = text.substr(0, text.find('\0'));
  v.lpsz = (data[0] & 1) ? terminated.c_str() : nullptr;
  v.cb = static_cast<uint32_t>(text.size());
  v.lpb = data + 16;
  std::string out = FormatPropValue(v);
  if (out.size() > kPropValueTextMax) abort();
  return 0;
}
