#include "mime/decodings.h"

#include <cstring>

#include "mime/codec.h"
#include "mime/media_type.h"

namespace velmoran::mime {

namespace {

bool IsWhiteByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

uint32_t NonWhiteBytes(const CMfcString& text) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < text.length(); ++i) n += IsWhiteByte(text.data()[i]) ? 0 : 1;
  return n;
}

// Whether a text holds a quoted-printable escape: "=" and two hexadecimal
// digits ("=" ending a line alone ends base64 text as often).
bool HoldsQuotedPrintable(const CMfcString& text) {
  const char* s = text.data();
  const uint32_t n = text.length();
  for (const char* p = static_cast<const char*>(std::memchr(s, '=', n)); p != nullptr;
       p = static_cast<const char*>(std::memchr(p + 1, '=', static_cast<size_t>(s + n - p - 1)))) {
    const auto i = static_cast<uint32_t>(p - s);
    if (i + 2 < n && HexValue(static_cast<unsigned char>(s[i + 1])) >= 0 &&
        HexValue(static_cast<unsigned char>(s[i + 2])) >= 0)
      return true;
  }
  return false;
}

// Appends a decoding unless it is empty, the content or one already listed.
void Add(std::vector<CMfcString>& decodings, const CMfcString& content, CMfcString&& decoding) {
  if (decoding.empty() || decoding == content || decodings.size() >= kMaxOtherDecodings) return;
  for (const CMfcString& d : decodings)
    if (d == decoding) return;
  decodings.push_back(std::move(decoding));
}

}  // namespace

int32_t TransferEncodingOf(CMfcEntity& entity) {
  CMfcHeaders* h = entity.Headers();
  return h->HasContentTransferEncoding() ? h->ContentTransferEncoding()->AsEnum() : kCteNone;
}

bool HoldsText(CMfcEntity& entity) {
  CMfcHeaders* h = entity.Headers();
  if (!h->HasContentType()) return true;
  const int32_t type = h->ContentType()->Type();
  return type == kTypeText || type == kTypeNone;
}

std::vector<CMfcString> OtherDecodings(const CMfcString& body, int32_t cte, bool text) {
  std::vector<CMfcString> decodings;
  if (cte == kCteBase64) {
    if (CheckBase64Lines(body).code == 0) return decodings;
    CMfcString lines, stream;
    DecodeBase64Lines(body, lines);
    DecodeBase64(body, stream);
    Add(decodings, stream, std::move(lines));
    return decodings;
  }
  if (cte != kCteUnknown) return decodings;
  // The content is the text as it stands.
  CMfcString lines;
  DecodeBase64Lines(body, lines);
  // Four characters of the kept lines give three bytes.
  if (uint64_t{lines.length()} * 8 >= uint64_t{NonWhiteBytes(body)} * 3) {
    CMfcString stream;
    DecodeBase64(body, stream);
    Add(decodings, body, std::move(stream));
    Add(decodings, body, std::move(lines));
  }
  if (HoldsQuotedPrintable(body)) {
    CMfcString decoded;
    DecodeQuotedPrintableBody(body, decoded, text);
    Add(decodings, body, std::move(decoded));
  }
  return decodings;
}

std::vector<CMfcString> OtherDecodings(CMfcEntity& entity) {
  return OtherDecodings(entity.Body()->AsString(), TransferEncodingOf(entity), HoldsText(entity));
}

}  // namespace velmoran::mime
