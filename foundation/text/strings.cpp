#include "foundation/text/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <vector>

#include "platform/text.h"

namespace {

using plat::AppendUtf8;
using plat::Utf8SequenceAt;

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t MapCase(char32_t c, bool upper) {
  if (c < 0x80) {
    if (upper && c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (!upper && c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    return c;
  }
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  auto w = static_cast<wint_t>(c);
  return static_cast<char32_t>(upper ? towupper_l(w, loc) : towlower_l(w, loc));
}

std::string MapText(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = Utf8SequenceAt(text, i, &cp);
    if (len == 0) {  // keep bytes that are not UTF-8 as they are
      out += text[i++];
      continue;
    }
    AppendUtf8(out, MapCase(cp, upper));
    i += len;
  }
  return out;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character of the set at text[i], 0 when it
// is none.
size_t SpaceAt(std::string_view text, size_t i, TrimSet set) {
  if (set == TrimSet::Blank) return text[i] == ' ' ? 1 : 0;
  if (set == TrimSet::SpaceTab) return text[i] == ' ' || text[i] == '\t' ? 1 : 0;
  if (set == TrimSet::Ascii) return IsAsciiSpace(text[i]) ? 1 : 0;
  char32_t cp = 0;
  size_t len = Utf8SequenceAt(text, i, &cp);
  return (len != 0 && NvIsSpace(cp)) ? len : 0;
}

// Byte length of the white-space character of the set that ends
// text[0, end), 0 when it is none.
size_t SpaceBefore(std::string_view text, size_t end, TrimSet set) {
  if (end == 0) return 0;
  if (set != TrimSet::Unicode) return SpaceAt(text, end - 1, set);
  size_t start = end;
  for (size_t back = 1; back <= 4 && back <= end; ++back) {
    start = end - back;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  char32_t cp = 0;
  size_t len = Utf8SequenceAt(text, start, &cp);
  return (len == end - start && NvIsSpace(cp)) ? len : 0;
}

}  // namespace

bool NvIsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view Trimmed(std::string_view text, TrimSet set, bool left, bool right) {
  size_t start = 0, end = text.size();
  for (size_t len; left && start < end && (len = SpaceAt(text, start, set)) != 0;) start += len;
  for (size_t len; right && end > start && (len = SpaceBefore(text, end, set)) != 0;) end -= len;
  return text.substr(start, end - start);
}

char* TrimInPlace(char* text, TrimSet set, bool left, bool right) {
  if (text == nullptr) return nullptr;
  std::string_view kept = Trimmed(text, set, left, right);
  std::memmove(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
  return text;
}

std::string_view NvSkipLeadingSpace(std::string_view text) { return Trimmed(text, TrimSet::Unicode, true, false); }

namespace {
// Keeps the part of the text that `kept` (a view into it) covers.
std::string& Keep(std::string& text, std::string_view kept) {
  const size_t start = static_cast<size_t>(kept.data() - text.data());
  text.erase(start + kept.size());
  text.erase(0, start);
  return text;
}
}  // namespace

std::string& TrimRight(std::string& text) { return Keep(text, Trimmed(text, TrimSet::Unicode, false, true)); }

std::string& TrimLeft(std::string& text) { return Keep(text, Trimmed(text, TrimSet::Unicode, true, false)); }

std::string& Trim(std::string& text) { return Keep(text, Trimmed(text)); }

void trim_blanks(std::string& text) { Keep(text, Trimmed(text, TrimSet::Blank)); }

const char* NvWcsStr(const char* text, const char* sought) {
  if (text == nullptr || sought == nullptr) return nullptr;
  return std::strstr(text, sought);
}

char32_t NvFirstChar(std::string_view text) {
  if (text.empty()) return 0;
  char32_t cp = 0xFFFD;
  Utf8SequenceAt(text, 0, &cp);
  return cp;
}

std::string NvToLower(std::string_view text) { return MapText(text, false); }
std::string NvToUpper(std::string_view text) { return MapText(text, true); }

std::u32string NvDecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0xFFFD;
    size_t len = Utf8SequenceAt(text, i, &cp);
    if (len == 0) {
      cp = 0xFFFD;
      len = 1;
    }
    out += cp;
    i += len;
  }
  return out;
}

std::string NvEncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) AppendUtf8(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c);
  return out;
}

size_t NvCharCount(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t len = Utf8SequenceAt(text, i, nullptr);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

bool NvReadLine(std::string_view& cursor, std::string& line, bool upper) {
  size_t start = cursor.find_first_not_of("\r\n");
  if (start == std::string_view::npos) {
    cursor.remove_prefix(cursor.size());
    line.clear();
    return false;
  }
  size_t end = cursor.find_first_of("\r\n", start);
  if (end == std::string_view::npos) end = cursor.size();
  line = upper ? NvToUpper(cursor.substr(start, end - start)) : NvToLower(cursor.substr(start, end - start));
  cursor.remove_prefix(end);
  return true;
}

bool NvHexDigitValue(char32_t c, uint32_t& value) {
  if (c >= '0' && c <= '9') {
    value = c - '0';
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else {
    return false;
  }
  return true;
}

void NvUrlDecode(std::string& text) {
  std::string bytes;
  std::vector<bool> decoded;
  bytes.reserve(text.size());
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t hi = 0;
    uint32_t lo = 0;
    if (text[i] == '%' && i + 2 < text.size() &&
        NvHexDigitValue(static_cast<unsigned char>(text[i + 1]), hi) &&
        NvHexDigitValue(static_cast<unsigned char>(text[i + 2]), lo)) {
      char b = static_cast<char>(hi * 16 + lo);
      if (b == '\0') break;
      bytes += b;
      decoded.push_back(true);
      i += 2;
    } else {
      bytes += text[i];
      decoded.push_back(false);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t len = Utf8SequenceAt(bytes, i, nullptr);
    if (len != 0) {
      out.append(bytes, i, len);
      i += len;
    } else if (decoded[i]) {
      AppendUtf8(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out += bytes[i++];
    }
  }
  text = std::move(out);
}

std::string NvWideToAnsiAlloc(std::u16string_view text) { return plat::Utf16ToUtf8(text); }
std::u16string NvAnsiToWideAlloc(std::string_view text) { return plat::Utf8ToUtf16(text); }
