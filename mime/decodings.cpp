#include "mime/decodings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "mime/codec.h"
#include "mime/media_type.h"
#include "mime/yenc.h"
#include "platform/text.h"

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

// Where "data:" (any case, tabs and line ends between its letters) that
// starts at `at` ends; npos when it does not stand there.
size_t AfterDataScheme(std::string_view s, size_t at) {
  constexpr std::string_view kScheme = "data:";
  size_t i = at;
  for (size_t k = 0; k < kScheme.size(); ++k, ++i) {
    while (k > 0 && i < s.size() && IsUrlDropped(s[i])) ++i;
    if (i >= s.size() || (s[i] | 0x20) != kScheme[k]) return std::string_view::npos;
  }
  return i;
}

// Where the next "data:" at or after `from` starts a URI (no scheme letter
// before it); npos when none does. `schemeEnd`: just after its colon.
size_t FindDataScheme(std::string_view s, size_t from, size_t& schemeEnd) {
  for (size_t i = from; i + 5 <= s.size(); ++i) {
    if ((s[i] | 0x20) != 'd' || (i > 0 && IsSchemeByte(s[i - 1]))) continue;
    schemeEnd = AfterDataScheme(s, i);
    if (schemeEnd != std::string_view::npos) return i;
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

// The data of one URI (from just after "data:" to its end) as a browser
// decodes it: tabs and line ends dropped, the bytes after the comma with
// percent escapes decoded, then base64-decoded when the URI says base64.
// Empty when there is no comma.
CMfcString DataOf(std::string_view uri) {
  const size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return {};
  std::string meta;
  for (char c : uri.substr(0, comma))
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

// Appends the code point `c` to `out` in UTF-8 (U+FFFD for none, as a
// browser reads it).
void AppendCodePoint(uint32_t c, std::string& out) {
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  plat::AppendUtf8(out, static_cast<char32_t>(c));
}

// Named character references a URL is written with, and what they stand
// for.
struct NamedReference {
  const char* name;
  const char* text;
};
constexpr NamedReference kNamedReferences[] = {
    {"amp", "&"},    {"AMP", "&"},    {"lt", "<"},     {"LT", "<"},     {"gt", ">"},       {"GT", ">"},
    {"quot", "\""},  {"QUOT", "\""},  {"apos", "'"},   {"sol", "/"},    {"plus", "+"},     {"colon", ":"},
    {"comma", ","},  {"semi", ";"},   {"equals", "="}, {"period", "."}, {"lpar", "("},     {"rpar", ")"},
    {"num", "#"},    {"percnt", "%"}, {"excl", "!"},   {"quest", "?"},  {"commat", "@"},   {"lowbar", "_"},
    {"dollar", "$"}, {"ast", "*"},    {"bsol", "\\"},  {"Tab", "\t"},   {"NewLine", "\n"}, {"nbsp", " "},
    {"lsqb", "["},   {"rsqb", "]"},   {"lcub", "{"},   {"rcub", "}"},   {"verbar", "|"},   {"grave", "`"},
};

// Resolves the character reference at `at` ("&" and what follows) into
// `out`; returns where it ends, or `at` when none stands there.
size_t ResolveReference(std::string_view s, size_t at, std::string& out) {
  size_t i = at + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    const bool hex = i < s.size() && (s[i] | 0x20) == 'x';
    if (hex) ++i;
    uint32_t c = 0;
    const size_t digits = i;
    for (; i < s.size(); ++i) {
      const int v = hex ? HexValue(static_cast<unsigned char>(s[i])) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (v < 0) break;
      c = std::min<uint32_t>(c * (hex ? 16 : 10) + static_cast<uint32_t>(v), 0x110000);
    }
    if (i == digits) return at;
    if (i < s.size() && s[i] == ';') ++i;
    AppendCodePoint(c, out);
    return i;
  }
  const size_t semi = s.find(';', i);
  if (semi == std::string_view::npos || semi - i > 8) return at;
  const std::string_view name = s.substr(i, semi - i);
  for (const NamedReference& r : kNamedReferences) {
    if (name == r.name) {
      out += r.text;
      return semi + 1;
    }
  }
  return at;
}

// The text with its character references resolved.
std::string ReferencesResolved(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t end = s[i] == '&' ? ResolveReference(s, i, out) : i;
    if (end == i)
      out += s[i++];
    else
      i = end;
  }
  return out;
}

// The text with its CSS escapes read: "\" and one to six hexadecimal
// digits (and one blank after them) is that code point, "\" and a line end
// is nothing, "\" and any other byte is that byte.
std::string CssUnescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    size_t j = i + 1;
    uint32_t c = 0;
    while (j < s.size() && j - i <= 6 && HexValue(static_cast<unsigned char>(s[j])) >= 0)
      c = c * 16 + static_cast<uint32_t>(HexValue(static_cast<unsigned char>(s[j++])));
    if (j > i + 1) {
      if (j < s.size() && s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
      if (j < s.size() && IsUrlBlank(s[j])) ++j;
      AppendCodePoint(c, out);
    } else if (s[j] == '\r' || s[j] == '\n' || s[j] == '\f') {
      if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n') ++j;
      ++j;
    } else {
      out += s[j++];
    }
    i = j - 1;
  }
  return out;
}

// Files found in texts, apart from the decodings listed before them: the
// first `alone` each alone, those past them after one another in one more
// (up to `restBytes`).
class Found {
 public:
  Found(size_t alone, const std::vector<CMfcString>& listed, const CMfcString& content, uint64_t restBytes)
      : m_aloneMax(alone), m_listed(listed), m_content(content), m_restBytes(restBytes) {}

  // False once no more can be taken.
  bool Add(CMfcString&& data) {
    if (Listed(m_listed, m_content, data) || Listed(m_alone, m_content, data)) return true;
    if (m_alone.size() < m_aloneMax) {
      m_alone.push_back(std::move(data));
    } else if (uint64_t{m_rest.length()} + data.length() <= m_restBytes) {
      m_rest += data;
    } else {
      return false;
    }
    return true;
  }

  // Appends them to `decodings`.
  void MoveTo(std::vector<CMfcString>& decodings) {
    for (CMfcString& file : m_alone) decodings.push_back(std::move(file));
    if (!Listed(decodings, m_content, m_rest)) decodings.push_back(std::move(m_rest));
  }

 private:
  const size_t m_aloneMax;
  const std::vector<CMfcString>& m_listed;
  const CMfcString& m_content;
  const uint64_t m_restBytes;
  std::vector<CMfcString> m_alone;
  CMfcString m_rest;
};

// Adds the data of the data: URIs written in `s`.
void AddDataUris(Found& found, std::string_view s) {
  size_t schemeEnd = 0;
  for (size_t at = FindDataScheme(s, 0, schemeEnd); at != std::string_view::npos;) {
    const size_t end = std::max(UriEnd(s, at), schemeEnd);
    if (!found.Add(DataOf(s.substr(schemeEnd, end - schemeEnd)))) return;
    at = FindDataScheme(s, end, schemeEnd);
  }
}

// Adds the data of the data: URIs of a text as a browser reads them: as it
// stands, and with its character references and CSS escapes read.
void AddDataUrisOf(Found& found, const CMfcString& text) {
  const std::string_view s = View(text);
  AddDataUris(found, s);
  if (s.find('&') == std::string_view::npos && s.find('\\') == std::string_view::npos) return;
  const std::string read = CssUnescaped(ReferencesResolved(s));
  if (read != s) AddDataUris(found, read);
}

// The content of a body as the walkers decode it.
CMfcString ContentOf(const CMfcString& body, const BodyFields& fields) {
  CMfcString content;
  switch (fields.cte) {
    case kCteBase64: DecodeBase64(body, content); return content;
    case kCteQuotedPrintable: DecodeQuotedPrintableBody(body, content, fields.text); return content;
    default: return body;
  }
}

// The carrier the first bytes of a body's content begin as, decoding no
// more of it than CarrierOfContent looks at.
Carrier CarrierOfBody(const CMfcString& body, const BodyFields& fields) {
  // Encoded text takes up to three bytes for one (quoted-printable), and
  // line ends besides.
  constexpr uint32_t kEncodedBytes = 4 * kCarrierSniffBytes;
  if (fields.cte != kCteBase64 && fields.cte != kCteQuotedPrintable)
    return CarrierOfContent(View(body).substr(0, kCarrierSniffBytes));
  const CMfcString prefix(body, 0, std::min(body.length(), kEncodedBytes));
  return CarrierOfContent(View(ContentOf(prefix, fields)));
}

// Adds the files a text carries, read as `typed` says and as its first
// bytes say.
void AddCarried(Found& found, const CMfcString& text, Carrier typed) {
  const Carrier sniffed = CarrierOfContent(View(text).substr(0, kCarrierSniffBytes));
  bool more = true;
  const FoundFile add = [&](CMfcString&& file) { return more = found.Add(std::move(file)); };
  ReadCarried(text, typed, add);
  if (more && sniffed != typed) ReadCarried(text, sniffed, add);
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

bool IsYencName(std::string_view encoding) {
  while (!encoding.empty() && IsWhiteByte(encoding.front())) encoding.remove_prefix(1);
  while (!encoding.empty() && IsWhiteByte(encoding.back())) encoding.remove_suffix(1);
  if (encoding.size() >= 2 && encoding.front() == '"' && encoding.back() == '"')
    encoding = encoding.substr(1, encoding.size() - 2);
  return IsNoCase(encoding, "x-yencode") || IsNoCase(encoding, "yencode");
}

BodyFields FieldsOf(CMfcEntity& entity) {
  BodyFields fields;
  fields.cte = TransferEncodingOf(entity);
  fields.text = HoldsText(entity);
  const CMfcString name = entity.AttachmentName();
  fields.file = !name.empty() || !fields.text;
  CMfcHeaders* h = entity.Headers();
  if (h->HasContentType()) {
    const CMfcString subtype = h->ContentType()->SubtypeStr();
    fields.markup = IsMarkupSubtype(View(subtype));
    fields.carrier = CarrierOf(View(h->ContentType()->TypeStr()), View(subtype), View(name));
  } else {
    fields.carrier = CarrierOf({}, {}, View(name));
  }
  fields.yenc = fields.cte == kCteUnknown && IsYencName(View(h->ContentTransferEncoding()->AsString()));
  return fields;
}

bool MayDecodeOtherwise(const BodyFields& fields) {
  return fields.markup || fields.carrier != Carrier::kNone || fields.cte == kCteBase64 || fields.cte == kCteUnknown ||
         fields.file;
}

std::vector<CMfcString> OtherDecodings(const CMfcString& body, const BodyFields& fields) {
  std::vector<CMfcString> decodings;
  // Any content is read as a carrier when it begins as one.
  const Carrier begins = CarrierOfBody(body, fields);
  if (!MayDecodeOtherwise(fields) && begins == Carrier::kNone) return decodings;
  const bool carries = fields.carrier != Carrier::kNone || begins != Carrier::kNone;
  const CMfcString content = fields.markup || carries ? ContentOf(body, fields) : CMfcString();
  if (fields.cte == kCteBase64) {
    if (CheckBase64Lines(body).code != 0) {
      CMfcString lines, stream;
      DecodeBase64Lines(body, lines);
      DecodeBase64(body, stream);
      Add(decodings, stream, std::move(lines));
    }
  } else if (fields.cte == kCteUnknown) {
    // The content is the text as it stands.
    if (fields.yenc) {
      CMfcString decoded;
      DecodeYenc(body, decoded);
      Add(decodings, body, std::move(decoded));
    }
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
  const size_t lenient = decodings.size();
  if (fields.markup) {
    Found uris(kMaxDataUris, decodings, content, 2 * uint64_t{body.length()});
    AddDataUrisOf(uris, content);
    for (size_t i = 0; i < lenient; ++i) AddDataUrisOf(uris, decodings[i]);
    uris.MoveTo(decodings);
  }
  // A carrier by its type is read whatever it begins with.
  Found carried(kMaxCarriedFiles, decodings, content, 2 * uint64_t{body.length()});
  if (carries) AddCarried(carried, content, fields.carrier);
  for (size_t i = 0; i < lenient; ++i) AddCarried(carried, decodings[i], fields.carrier);
  carried.MoveTo(decodings);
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
