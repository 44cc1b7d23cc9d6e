// Fuzzes uu/xx decoding (automatic and fixed kinds, with and without a begin
// line), yEnc decoding (bounded by its text), the line tests, a segment of
// each kind decoded, and the uuencode and yEnc round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/codec.h"
#include "mime/uuencode.h"
#include "mime/yenc.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  for (int kind : {0, 1, 2}) {
    for (bool noBegin : {false, true}) {
      CMfcUuencode uu;
      uu.SetEncoded(in);
      uu.Decode(kind, noBegin, true, true, true, true);
      uu.Decode(kind, noBegin, false, false, false, false);
    }
  }
  const char* p = in.data();
  const uint32_t n = in.length();
  uint32_t pos = 0;
  int32_t kind = kSegUndecided;
  while (pos < n) {
    uint32_t x = pos;
    int32_t mode = 0, k = 0;
    CMfcString name;
    if (IsBeginLine(p, n, x, mode, name, k)) kind = k;
    x = pos;
    IsEncodedLine(p, n, x, kind);
    x = pos;
    IsEndLine(p, n, x, kind);
    if (!NextLine(p, n, pos)) break;
  }
  CMfcString yDecoded, yName;
  (void)DecodeYenc(in, yDecoded, &yName);
  if (yDecoded.length() > n || yName.length() > 255) std::abort();
  for (int32_t segKind : {kSegPlain, kSegUuencode, kSegXxencode, kSegBinHex, kSegYenc}) {
    CMfcUUBodyPart segment(in, 0, segKind, -1, CMfcString("f.bin"), nullptr);
    CMfcString out, name, resource;
    (void)DecodeSegment(segment, out, &name, &resource);
  }
  CMfcString enc, dec;
  UuencodeString(in, enc, "fuzz.bin", static_cast<int32_t>(size & 1));
  if (UudecodeString(enc, dec, 2, 0) < 0) std::abort();
  if (size > 0 && !(dec == in)) std::abort();
  if (EncodeYenc(in, enc, "fuzz.bin") != 0 || DecodeYenc(enc, dec) != 0 || !(dec == in)) std::abort();
  return 0;
}
