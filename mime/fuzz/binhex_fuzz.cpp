// Fuzzes BinHex 4.0 decoding, splitting and rewriting; no stream passes its
// limit, and a rewritten text must give back the new data fork (unless its
// runs compress so far that its stream passes the limit of the new text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/binhex.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  CMfcString out;
  if (DecodeBinHex(in, out, true) >= 0 && out.length() > BinHexStreamLimit(in.length())) std::abort();
  const CMfcString oldStream = out;
  DecodeBinHex(in, out, false);
  CMfcString name, dataFork, resFork;
  uint32_t type = 0, creator = 0;
  uint16_t flags = 0;
  SplitBinHex(in, name, type, creator, flags, dataFork, resFork);
  const CMfcString fork("\x90\x90\x90 new \x90 data", 14);
  CMfcString rewritten;
  if (RewriteBinHex(fork, rewritten, in) == 0) {
    CMfcString whole, back;
    const int32_t decoded = DecodeBinHex(rewritten, whole, true).code;
    // The new stream is the old one's header and resource fork around the
    // new fork.
    if (decoded == -2 && oldStream.length() + fork.length() + 26 > BinHexStreamLimit(rewritten.length())) return 0;
    if (decoded < 0) std::abort();
    // The new fork is written when the old stream went past its header CRC.
    const uint32_t nameLen = whole.length() ? static_cast<unsigned char>(whole[0]) : 0;
    if (whole.length() >= nameLen + 22 + fork.length()) {
      if (DecodeBinHex(rewritten, back, false) < 0 || !(back == fork)) std::abort();
    }
  }
  return 0;
}
