#include "mime/carriers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "mime/codec.h"

namespace velmoran::mime {

namespace {

std::string_view CarrierText(const CMfcString& s) { return {s.data(), s.length()}; }

bool IsCarrierWord(std::string_view s, const char* word) {
  return EqualsNoCase(s.data(), static_cast<uint32_t>(s.size()), word);
}

bool StartsWithCarrierWord(std::string_view s, const char* word) {
  const size_t n = std::strlen(word);
  return s.size() >= n && IsCarrierWord(s.substr(0, n), word);
}

bool IsCarrierLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsCarrierDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPdfWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

// Little-endian numbers and strings of a binary record, failing for good
// past its end.
class CarrierReader {
 public:
  explicit CarrierReader(std::string_view bytes) : m_bytes(bytes) {}
  bool ok() const { return m_ok; }
  size_t left() const { return m_ok ? m_bytes.size() - m_at : 0; }
  uint32_t U16() { return static_cast<uint32_t>(Byte()) | static_cast<uint32_t>(Byte()) << 8; }
  uint32_t U32() { return U16() | U16() << 16; }
  std::string_view Take(size_t n) {
    if (!m_ok || n > left()) {
      m_ok = false;
      return {};
    }
    const std::string_view s = m_bytes.substr(m_at, n);
    m_at += n;
    return s;
  }
  // A string ended by a NUL (the NUL passed over).
  std::string_view CString() {
    const size_t end = m_ok ? m_bytes.find('\0', m_at) : std::string_view::npos;
    if (end == std::string_view::npos) {
      m_ok = false;
      return {};
    }
    const std::string_view s = m_bytes.substr(m_at, end - m_at);
    m_at = end + 1;
    return s;
  }
  // A string after its length (a count of bytes, a NUL among them).
  std::string_view LengthPrefixed() {
    std::string_view s = Take(U32());
    if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    return s;
  }
  std::string_view Rest() { return Take(left()); }

 private:
  unsigned char Byte() {
    if (!m_ok || m_at >= m_bytes.size()) {
      m_ok = false;
      return 0;
    }
    return static_cast<unsigned char>(m_bytes[m_at++]);
  }
  std::string_view m_bytes;
  size_t m_at = 0;
  bool m_ok = true;
};

CMfcString CarrierString(std::string_view s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

// ---- RTF -------------------------------------------------------------------

// Where the next control word `word` (any case, not the start of a longer
// word) at or after `from` ends, its numeric parameter and the blank that
// delimits it included; npos when there is none.
size_t AfterControlWord(std::string_view s, size_t from, const char* word) {
  const size_t n = std::strlen(word);
  for (size_t at = s.find('\\', from); at != std::string_view::npos; at = s.find('\\', at + 1)) {
    if (s.size() - at - 1 < n || !IsCarrierWord(s.substr(at + 1, n), word)) continue;
    size_t end = at + 1 + n;
    if (end < s.size() && IsCarrierLetter(s[end])) continue;
    if (end < s.size() && s[end] == '-') ++end;
    while (end < s.size() && IsCarrierDigit(s[end])) ++end;
    if (end < s.size() && s[end] == ' ') ++end;
    return end;
  }
  return std::string_view::npos;
}

// The data of the destination group whose text starts at `at`, as a word
// processor reads it: pairs of hexadecimal digits, "\binN" and N bytes as
// they are, control words and symbols and groups of ignorable destinations
// passed over. Returns where the group ends.
size_t ReadObjectData(std::string_view s, size_t at, CMfcString& data) {
  int depth = 1;
  int skipped = 0;  // the depth of an ignorable destination being passed over
  int nibble = -1;
  size_t i = at;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '{') {
      ++depth;
      if (skipped == 0 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == '*') skipped = depth;
      ++i;
    } else if (c == '}') {
      if (skipped == depth) skipped = 0;
      if (--depth == 0) return i + 1;
      ++i;
    } else if (c == '\\') {
      if (i + 1 < s.size() && IsCarrierLetter(s[i + 1])) {
        size_t j = i + 1;
        while (j < s.size() && j - i <= 32 && IsCarrierLetter(s[j])) ++j;
        const bool bin = j - i - 1 == 3 && IsCarrierWord(s.substr(i + 1, 3), "bin");
        const bool negative = j < s.size() && s[j] == '-';
        if (negative) ++j;
        uint64_t param = 0;
        for (; j < s.size() && IsCarrierDigit(s[j]); ++j)
          param = std::min<uint64_t>(param * 10 + (s[j] - '0'), s.size());
        if (j < s.size() && s[j] == ' ') ++j;
        if (bin && !negative && param > 0) {
          const size_t n = std::min<size_t>(param, s.size() - j);
          if (skipped == 0) data.append(s.data() + j, static_cast<uint32_t>(n));
          j += n;
        }
        i = j;
      } else {
        // A control symbol; "\'hh" carries two digits of its own.
        i += i + 1 < s.size() && s[i + 1] == '\'' ? 4 : 2;
      }
    } else {
      const int v = skipped == 0 ? HexValue(static_cast<unsigned char>(c)) : -1;
      if (v >= 0) {
        if (nibble < 0) {
          nibble = v;
        } else {
          data += static_cast<char>(nibble * 16 + v);
          nibble = -1;
        }
      }
      ++i;
    }
  }
  return s.size();
}

// The file of a Packager's native data (label, path, a type of 3 for an
// embedded file, the temporary path, the file), from `at`.
bool PackagedFile(std::string_view native, CMfcString& file) {
  CarrierReader r(native);
  r.U16();
  r.CString();  // the label
  r.CString();  // the path it came from
  r.U16();
  const uint32_t type = r.U16();
  r.Take(r.U32());  // the temporary path
  const uint32_t size = r.U32();
  if (!r.ok() || type != 3) return false;
  file = CarrierString(r.Take(std::min<size_t>(size, r.left())));
  return r.ok();
}

// What a client makes of an object's data: an OLE1 object's native data, a
// Package's file; the data as it is without an OLE1 header.
CMfcString ObjectFile(CMfcString&& data) {
  CarrierReader r(CarrierText(data));
  const uint32_t version = r.U32();
  const uint32_t format = r.U32();
  if (!r.ok() || (version & 0xFFFF) != 0x0501 || format != 2) return std::move(data);
  const std::string_view className = r.LengthPrefixed();
  r.LengthPrefixed();  // topic
  r.LengthPrefixed();  // item
  const uint32_t size = r.U32();
  if (!r.ok()) return std::move(data);
  const std::string_view native = r.Take(std::min<size_t>(size, r.left()));
  if (IsCarrierWord(className, "Package")) {
    CMfcString file;
    // Native data is sometimes written with its own length before it.
    if ((PackagedFile(native, file) || (native.size() > 4 && PackagedFile(native.substr(4), file))) && !file.empty())
      return file;
  }
  return native.empty() ? std::move(data) : CarrierString(native);
}

// ---- iCalendar --------------------------------------------------------------

// The text with its lines unfolded: a line end (CR LF, LF or CR) followed
// by a space or a tab goes with that blank.
std::string CalendarUnfolded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\r' || c == '\n') {
      size_t j = i + 1;
      if (c == '\r' && j < s.size() && s[j] == '\n') ++j;
      if (j < s.size() && (s[j] == ' ' || s[j] == '\t')) {
        i = j;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Whether a property's name and parameters (before its value) say its
// value is base64: a parameter ENCODING=BASE64 or ENCODING=B (any case,
// the value quoted or not).
bool SaysBase64Value(std::string_view head) {
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= head.size(); ++i) {
    if (i < head.size() && head[i] == '"') quoted = !quoted;
    if (i < head.size() && (quoted || head[i] != ';')) continue;
    std::string_view param = head.substr(start, i - start);
    start = i + 1;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !IsCarrierWord(param.substr(0, eq), "ENCODING")) continue;
    std::string_view value = param.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (IsCarrierWord(value, "BASE64") || IsCarrierWord(value, "B")) return true;
  }
  return false;
}

// ---- PDF ---------------------------------------------------------------------

// A dictionary's text with its names' "#hh" escapes decoded.
std::string NamesDecoded(std::string_view dict) {
  std::string out;
  out.reserve(dict.size());
  for (size_t i = 0; i < dict.size(); ++i) {
    if (dict[i] == '#' && i + 2 < dict.size()) {
      const int high = HexValue(static_cast<unsigned char>(dict[i + 1]));
      const int low = HexValue(static_cast<unsigned char>(dict[i + 2]));
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += dict[i];
  }
  return out;
}

// Whether a dictionary holds the name `name` (not the start of a longer one).
bool HoldsName(std::string_view dict, std::string_view name) {
  for (size_t at = dict.find(name); at != std::string_view::npos; at = dict.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end == dict.size() || !(IsCarrierLetter(dict[end]) || IsCarrierDigit(dict[end]))) return true;
  }
  return false;
}

// A dictionary's direct /Length; -1 without one (or an indirect one).
int64_t DirectLength(std::string_view dict) {
  constexpr std::string_view kLength = "/Length";
  for (size_t at = dict.find(kLength); at != std::string_view::npos; at = dict.find(kLength, at + 1)) {
    size_t i = at + kLength.size();
    if (i < dict.size() && (IsCarrierLetter(dict[i]) || IsCarrierDigit(dict[i]))) continue;  // /Length1 of a font
    while (i < dict.size() && IsPdfWhite(dict[i])) ++i;
    int64_t n = 0;
    size_t digits = 0;
    for (; i < dict.size() && IsCarrierDigit(dict[i]) && digits < 12; ++i, ++digits) n = n * 10 + (dict[i] - '0');
    if (digits == 0) return -1;
    // "N G R" is a reference to the length.
    size_t j = i;
    while (j < dict.size() && IsPdfWhite(dict[j])) ++j;
    size_t k = j;
    while (k < dict.size() && IsCarrierDigit(dict[k])) ++k;
    if (k > j) {
      while (k < dict.size() && IsPdfWhite(dict[k])) ++k;
      if (k < dict.size() && dict[k] == 'R') return -1;
    }
    return n;
  }
  return -1;
}

// How far before a stream its dictionary's object may begin.
constexpr size_t kPdfDictionaryWindow = 64 * 1024;

}  // namespace

Carrier CarrierOf(std::string_view type, std::string_view subtype, std::string_view fileName) {
  const size_t dot = fileName.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : fileName.substr(dot + 1);
  const bool text = IsCarrierWord(type, "text");
  const bool application = IsCarrierWord(type, "application");
  if (((text || application) && IsCarrierWord(subtype, "rtf")) || IsCarrierWord(extension, "rtf")) return Carrier::kRtf;
  if ((text && (IsCarrierWord(subtype, "calendar") || IsCarrierWord(subtype, "x-vcalendar"))) ||
      (application && IsCarrierWord(subtype, "ics")) || IsCarrierWord(extension, "ics") ||
      IsCarrierWord(extension, "vcs"))
    return Carrier::kCalendar;
  if ((application && IsCarrierWord(subtype, "pdf")) || IsCarrierWord(extension, "pdf")) return Carrier::kPdf;
  return Carrier::kNone;
}

Carrier CarrierOfContent(std::string_view prefix) {
  if (prefix.substr(0, 4) == "{\\rt") return Carrier::kRtf;
  std::string_view s = prefix;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  if (StartsWithCarrierWord(s, "BEGIN:VCALENDAR")) return Carrier::kCalendar;
  if (prefix.substr(0, kPdfHeaderWindow).find("%PDF-") != std::string_view::npos) return Carrier::kPdf;
  return Carrier::kNone;
}

void ReadRtfObjects(const CMfcString& rtf, const FoundFile& found) {
  const std::string_view s = CarrierText(rtf);
  for (size_t at = AfterControlWord(s, 0, "objdata"); at != std::string_view::npos;
       at = AfterControlWord(s, at, "objdata")) {
    CMfcString data;
    at = ReadObjectData(s, at, data);
    if (!data.empty() && !found(ObjectFile(std::move(data)))) return;
  }
}

void ReadCalendarBinaries(const CMfcString& calendar, const FoundFile& found) {
  const std::string text = CalendarUnfolded(CarrierText(calendar));
  const std::string_view s = text;
  for (size_t start = 0; start < s.size();) {
    size_t end = s.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view line = s.substr(start, end - start);
    start = end + 1;
    // The value follows the first colon outside a quoted parameter value.
    bool quoted = false;
    size_t colon = 0;
    while (colon < line.size() && (quoted || line[colon] != ':')) quoted ^= line[colon++] == '"';
    if (colon >= line.size() || !SaysBase64Value(line.substr(0, colon))) continue;
    CMfcString decoded;
    DecodeBase64(CarrierString(line.substr(colon + 1)), decoded);
    if (!decoded.empty() && !found(std::move(decoded))) return;
  }
}

void ReadPdfRawEmbeddedFiles(const CMfcString& pdf, const FoundFile& found) {
  const std::string_view s = CarrierText(pdf);
  constexpr std::string_view kStream = "stream", kEndStream = "endstream";
  // A dictionary begins after the stream before it: no byte is looked at
  // twice.
  size_t looked = 0;
  for (size_t at = s.find(kStream); at != std::string_view::npos; at = s.find(kStream, at + 1)) {
    // "stream" after a dictionary's ">>" and blanks.
    size_t before = at;
    while (before > looked && IsPdfWhite(s[before - 1])) --before;
    const size_t start = looked;
    looked = at + kStream.size();
    if (before < start + 2 || s.substr(before - 2, 2) != ">>") continue;
    const size_t windowStart = std::max(start, before > kPdfDictionaryWindow ? before - kPdfDictionaryWindow : 0);
    const size_t obj = s.substr(windowStart, before - windowStart).rfind("obj");
    if (obj == std::string_view::npos) continue;
    const std::string dict = NamesDecoded(s.substr(windowStart + obj + 3, before - windowStart - obj - 3));
    if (!HoldsName(dict, "/EmbeddedFile") || HoldsName(dict, "/Filter") || HoldsName(dict, "/FFilter")) continue;
    size_t data = at + kStream.size();
    if (s.substr(data, 2) == "\r\n") {
      data += 2;
    } else if (data < s.size() && (s[data] == '\n' || s[data] == '\r')) {
      ++data;
    }
    size_t end = std::string_view::npos;
    const int64_t length = DirectLength(dict);
    if (length >= 0 && static_cast<uint64_t>(length) <= s.size() - data) {
      size_t after = data + static_cast<size_t>(length);
      while (after < s.size() && IsPdfWhite(s[after])) ++after;
      if (s.substr(after, kEndStream.size()) == kEndStream) end = data + static_cast<size_t>(length);
    }
    if (end == std::string_view::npos) {
      end = s.find(kEndStream, data);
      if (end == std::string_view::npos) end = s.size();
      if (end > data && s[end - 1] == '\n') --end;
      if (end > data && s[end - 1] == '\r') --end;
    }
    if (end > data && !found(CarrierString(s.substr(data, end - data)))) return;
    at = std::max(at, end);
    looked = std::max(looked, end);
  }
}

void ReadCarried(const CMfcString& content, Carrier carrier, const FoundFile& found) {
  switch (carrier) {
    case Carrier::kRtf: ReadRtfObjects(content, found); break;
    case Carrier::kCalendar: ReadCalendarBinaries(content, found); break;
    case Carrier::kPdf: ReadPdfRawEmbeddedFiles(content, found); break;
    case Carrier::kNone: break;
  }
}

}  // namespace velmoran::mime
