// Fuzzes base64 and quoted-printable decoding, encoded words and line-end
// conversion; the encoders must round-trip the input bytes, the body forms
// of quoted-printable also with a line end after the encoded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/codec.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const CMfcString in(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  CMfcString out, back;
  DecodeBase64(in, out);
  DecodeQuotedPrintable(in, out);
  DecodeQEncodedWord(in, out);
  DecodeMimeWord(in, out, false);
  DecodeMimeWord(in, out, true);
  ToCrLf(in, out);
  ToLf(out, back);
  ToCr(in, out);
  EncodeBase64(in, out);
  if (DecodeBase64(out, back) != 0 || !(back == in)) std::abort();
  EncodeQuotedPrintable(in, out);
  if (DecodeQuotedPrintable(out, back) != 0 || !(back == in)) std::abort();
  EncodeQuotedPrintableBody(in, out, false);
  if (DecodeQuotedPrintableBody(out, back, false) != 0 || !(back == in)) std::abort();
  out.append("\r\n", 2);
  if (DecodeQuotedPrintableBody(out, back, false) != 0 || !(back == in)) std::abort();
  EncodeQuotedPrintableBody(in, out, true);
  if (DecodeQuotedPrintableBody(out, back, true) != 0 || !(back == in)) std::abort();
  DecodeQuotedPrintableBody(in, out, false);
  return 0;
}
