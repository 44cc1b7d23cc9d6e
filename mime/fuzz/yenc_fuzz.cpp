// Fuzzes yEnc on its own: the first block of the text and of every line
// that opens one, decoded (never longer than its text, a name of at most
// 255 bytes, the same answer twice); the keyword line tests on every line;
// and the text encoded as a file, which must decode back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/yenc.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  const char* p = in.data();
  const uint32_t n = in.length();
  // Blocks: the first one and, at most 64 further, from each "=ybegin" line.
  int blocks = 0;
  for (uint32_t at = 0; at < n && blocks <= 64;) {
    uint32_t end = at;
    while (end < n && p[end] != '\n' && p[end] != '\r') ++end;
    const bool begin = IsYencLine(p + at, end - at, "begin");
    (void)IsYencLine(p + at, end - at, "part");
    (void)IsYencLine(p + at, end - at, "end");
    if (begin && YencLineName(p + at, end - at).length() > 255) std::abort();
    if (at == 0 || begin) {
      ++blocks;
      const CMfcString text(in, at, n - at);
      CMfcString decoded, name, again;
      const MfcCodecResult r = DecodeYenc(text, decoded, &name);
      if (decoded.length() > text.length() || name.length() > 255) std::abort();
      if (DecodeYenc(text, again).code != r.code || !(again == decoded)) std::abort();
    }
    at = end;
    while (at < n && (p[at] == '\n' || p[at] == '\r')) ++at;
  }
  CMfcString encoded, decoded, name;
  if (EncodeYenc(in, encoded, "fuzz.bin").code != 0) std::abort();
  if (DecodeYenc(encoded, decoded, &name).code != 0 || !(decoded == in) || !(name == "fuzz.bin")) std::abort();
  return 0;
}
