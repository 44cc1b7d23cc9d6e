// Fuzzes both tokenizers and the token strings built from their tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mime/tokenizer.h"

using namespace velmoran::mime;

namespace {
template <class Tok>
void Walk(const CMfcString& text) {
  Tok tok(text);
  CMfcTokenString ts(text);
  ts.StartAt(tok);
  uint32_t lastEnd = 0;
  for (int t = tok.CurrentType(), guard = 0; t != kTokEnd; t = tok.Advance(), ++guard) {
    if (guard > static_cast<int>(text.length()) + 1) std::abort();  // no progress
    if (t != kTokError) {
      if (tok.TokenStart() < lastEnd || tok.TokenStart() + tok.TokenLength() > text.length())
        std::abort();
      lastEnd = tok.TokenStart() + tok.TokenLength();
    }
    ts.ExtendThrough(tok);
    tok.StripDelimiters();
    if (ts.Text().length() > text.length()) std::abort();
  }
  tok.Restart();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  CMfcString text(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
  Walk<CMfcRfc822Tokenizer>(text);
  Walk<CMfcRfc1521Tokenizer>(text);
  return 0;
}
