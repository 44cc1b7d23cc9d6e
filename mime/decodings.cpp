#include "mime/decodings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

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

std::string_view View(const CMfcString& s) { return {s.data(), s.length()}; }

bool IsNoCase(std::string_view s, const char* word) {
  return EqualsNoCase(s.data(), static_cast<uint32_t>(s.size()), word);
}

bool EndsWithNoCase(std::string_view s, const char* end) {
  const size_t n = std::strlen(end);
  return s.size() >= n && IsNoCase(s.substr(s.size() - n), end);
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

// Whether a decoding is empty, the content or one already listed.
bool Listed(const std::vector<CMfcString>& decodings, const CMfcString& content, const CMfcString& decoding) {
  if (decoding.empty() || decoding == content) return true;
  for (const CMfcString& d : decodings)
    if (d == decoding) return true;
  return false;
}

// Appends a lenient decoding unless it is listed or they are all there.
void Add(std::vector<CMfcString>& decodings, const CMfcString& content, CMfcString&& decoding) {
  if (decodings.size() < kLenientDecodings && !Listed(decodings, content, decoding))
    decodings.push_back(std::move(decoding));
}

// A text with every CR LF made a line feed; empty when it holds none.
CMfcString LineFeedForm(const CMfcString& text) {
  const std::string_view s = View(text);
  if (s.find("\r\n") == std::string_view::npos) return {};
  CMfcString out;
  out.reserve(text.length());
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\r' || i + 1 == s.size() || s[i + 1] != '\n') out += s[i];
  return out;
}

// ---- data: URIs --------------------------------------------------------------

// Blanks a browser strips around a URL, and the bytes it drops inside one.
bool IsUrlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
bool IsUrlDropped(char c) { return c == '\t' || c == '\r' || c == '\n'; }
bool IsSchemeByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}
// Bytes that end a URI given without quotes (an attribute value, a CSS url()).
bool EndsBareUri(char c) { return IsUrlBlank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')'; }

// Where the next "data:" (any case) at or after `from` starts a URI (no
// scheme letter before it); npos when none does.
size_t FindDataScheme(std::string_view s, size_t from) {
  for (size_t i = from; i + 5 <= s.size(); ++i) {
    if ((s[i] | 0x20) != 'd' || !IsNoCase(s.substr(i, 5), "data:")) continue;
    if (i == 0 || !IsSchemeByte(s[i - 1])) return i;
  }
  return std::string_view::npos;
}

// Where the URI starting at `at` ends: at the quote that opened it (blanks
// may stand between), else at a blank or a byte that ends a bare URI.
size_t UriEnd(std::string_view s, size_t at) {
  constexpr size_t kBlanksLookedAt = 64;
  size_t before = at;
  while (before > 0 && at - before < kBlanksLookedAt && IsUrlBlank(s[before - 1])) --before;
  if (before > 0 && (s[before - 1] == '"' || s[before - 1] == '\'')) {
    const size_t end = s.find(s[before - 1], at);
    return end == std::string_view::npos ? s.size() : end;
  }
  size_t end = at;
  while (end < s.size() && !EndsBareUri(s[end])) ++end;
  return end;
}

// Whether the media type part of a data: URI (before its comma) ends in
// ";base64" (any case, blanks allowed after the semicolon and at the end).
bool SaysBase64(std::string_view meta) {
  while (!meta.empty() && IsUrlBlank(meta.back())) meta.remove_suffix(1);
  if (!EndsWithNoCase(meta, "base64")) return false;
  meta.remove_suffix(6);
  while (!meta.empty() && meta.back() == ' ') meta.remove_suffix(1);
  return !meta.empty() && meta.back() == ';';
}

// The data of one URI ("data:" to `end`) as a browser decodes it: tabs and
// line ends dropped, the bytes after the comma with percent escapes
// decoded, then base64-decoded when the URI says base64. Empty when there
// is no comma.
CMfcString DataOf(std::string_view uri) {
  const size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return {};
  std::string meta;
  for (char c : uri.substr(5, comma - 5))
    if (!IsUrlDropped(c)) meta += c;
  const std::string_view payload = uri.substr(comma + 1);
  CMfcString data;
  data.reserve(static_cast<uint32_t>(payload.size()));
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (IsUrlDropped(c)) continue;
    if (c == '%' && i + 2 < payload.size()) {
      const int high = HexValue(static_cast<unsigned char>(payload[i + 1]));
      const int low = HexValue(static_cast<unsigned char>(payload[i + 2]));
      if (high >= 0 && low >= 0) {
        data += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    data += c;
  }
  if (!SaysBase64(meta)) return data;
  CMfcString decoded;
  DecodeBase64(data, decoded);
  return decoded;
}

// The data: URIs of the texts, apart from the decodings listed before
// them: the first kMaxDataUris each alone, those past them after one
// another in one more (up to `restBytes`).
class DataUris {
 public:
  DataUris(const std::vector<CMfcString>& listed, const CMfcString& content, uint64_t restBytes)
      : m_listed(listed), m_content(content), m_restBytes(restBytes) {}

  void AddFrom(const CMfcString& text) {
    const std::string_view s = View(text);
    for (size_t at = FindDataScheme(s, 0); at != std::string_view::npos;) {
      const size_t end = UriEnd(s, at);
      Add(DataOf(s.substr(at, end - at)));
      at = FindDataScheme(s, std::max(end, at + 5));
    }
  }

  // Appends them to `decodings`.
  void MoveTo(std::vector<CMfcString>& decodings) {
    for (CMfcString& uri : m_alone) decodings.push_back(std::move(uri));
    if (!Listed(decodings, m_content, m_rest)) decodings.push_back(std::move(m_rest));
  }

 private:
  void Add(CMfcString&& data) {
    if (Listed(m_listed, m_content, data) || Listed(m_alone, m_content, data)) return;
    if (m_alone.size() < kMaxDataUris) {
      m_alone.push_back(std::move(data));
    } else if (uint64_t{m_rest.length()} + data.length() <= m_restBytes) {
      m_rest += data;
    }
  }

  const std::vector<CMfcString>& m_listed;
  const CMfcString& m_content;
  const uint64_t m_restBytes;
  std::vector<CMfcString> m_alone;
  CMfcString m_rest;
};

// The content of a markup body as the walkers decode it.
CMfcString MarkupContent(const CMfcString& body, const BodyFields& fields) {
  CMfcString content;
  switch (fields.cte) {
    case kCteBase64: DecodeBase64(body, content); return content;
    case kCteQuotedPrintable: DecodeQuotedPrintableBody(body, content, fields.text); return content;
    default: return body;
  }
}

// Whether a body in transfer encoding `cte` carries its content as it is
// (an encoding by a name the library does not know is read otherwise too).
bool CarriedAsItIs(int32_t cte) { return cte == kCteNone || cte == kCte7bit || cte == kCte8bit || cte == kCteBinary; }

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

bool SavedAsFile(CMfcEntity& entity) { return !entity.AttachmentName().empty() || !HoldsText(entity); }

bool IsMarkupSubtype(std::string_view subtype) {
  return IsNoCase(subtype, "html") || IsNoCase(subtype, "css") || IsNoCase(subtype, "xml") ||
         EndsWithNoCase(subtype, "+xml");
}

BodyFields FieldsOf(CMfcEntity& entity) {
  BodyFields fields;
  fields.cte = TransferEncodingOf(entity);
  fields.text = HoldsText(entity);
  fields.file = SavedAsFile(entity);
  CMfcHeaders* h = entity.Headers();
  fields.markup = h->HasContentType() && IsMarkupSubtype(View(h->ContentType()->SubtypeStr()));
  return fields;
}

bool MayDecodeOtherwise(const BodyFields& fields) {
  return fields.markup || fields.cte == kCteBase64 || fields.cte == kCteUnknown ||
         (fields.file && CarriedAsItIs(fields.cte));
}

std::vector<CMfcString> OtherDecodings(const CMfcString& body, const BodyFields& fields) {
  std::vector<CMfcString> decodings;
  if (!MayDecodeOtherwise(fields)) return decodings;
  const CMfcString content = fields.markup ? MarkupContent(body, fields) : CMfcString();
  if (fields.cte == kCteBase64) {
    if (CheckBase64Lines(body).code != 0) {
      CMfcString lines, stream;
      DecodeBase64Lines(body, lines);
      DecodeBase64(body, stream);
      Add(decodings, stream, std::move(lines));
    }
  } else if (fields.cte == kCteUnknown) {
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
      DecodeQuotedPrintableBody(body, decoded, fields.text);
      Add(decodings, body, std::move(decoded));
    }
  }
  if (fields.markup) {
    DataUris uris(decodings, content, 2 * uint64_t{body.length()});
    uris.AddFrom(content);
    for (const CMfcString& d : decodings) uris.AddFrom(d);
    uris.MoveTo(decodings);
  }
  if (fields.file && CarriedAsItIs(fields.cte)) {
    CMfcString lines = LineFeedForm(body);
    if (!Listed(decodings, body, lines)) decodings.push_back(std::move(lines));
  }
  return decodings;
}

std::vector<CMfcString> OtherDecodings(CMfcEntity& entity) {
  return OtherDecodings(entity.Body()->AsString(), FieldsOf(entity));
}

}  // namespace velmoran::mime
