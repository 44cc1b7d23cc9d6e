// Fuzzes encoded-word decoding (header texts, file names) and the header
// text encoder: a text made safe for a header decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/ops/header_words.h"
#include "platform/text.h"

using namespace velmoran::mime;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  std::u16string wide;
  DecodeEncodedWordsToWide(text, wide, 1252);
  (void)DecodeEncodedWord(text, wide, 65001);
  (void)GetEncodedWordCharset(text);
  CMfcString out;
  DecodeFileNameWords(text, out);
  DecodeEncodedFileName(text, out, 64);
  if (out.length() > 64) std::abort();
  char buffer[32];
  DecodeFileNameToBuffer(text, buffer, sizeof buffer);
  if (buffer[sizeof buffer - 1] != '\0') std::abort();
  CMfcString q(text);
  FormatIntoEncodedWords(q, "utf-8");
  CMfcString w(text);
  QPHeaderWrap(w);
  CMfcString lines(text);
  WrapLines(lines, 20);
  CMfcString flowed(text);
  WrapFlowed(flowed, 20, 15);

  // Valid UTF-8 without line breaks, NULs or "=?" comes back from its safe
  // header form unchanged.
  const std::string s(reinterpret_cast<const char*>(data), size);
  if (plat::IsValidUtf8(s) && s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos &&
      s.find("=?") == std::string::npos) {
    const CMfcString safe = EncodeHeaderText(text);
    for (uint32_t i = 0; i < safe.length(); ++i) {
      const unsigned char c = static_cast<unsigned char>(safe.data()[i]);
      if (c == '\r' || c == '\n' || c == 0) std::abort();
    }
    std::u16string back;
    DecodeEncodedWordsToWide(safe, back, 65001);
    if (plat::Utf16ToUtf8(back) != s) std::abort();
  }
  return 0;
}
