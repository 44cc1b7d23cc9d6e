#include "mime/charset.h"

#include <strings.h>
#include <unicode/ucnv.h>

#include <cctype>
#include <cstring>

namespace velmoran::mime {

namespace {

const MfcCharsetEntry kCharsets[] = {
    {"x-default", 0},     {"us-ascii", 1},      {"iso-8859-1", 2},    {"iso-8859-2", 3},
    {"iso-8859-3", 4},    {"iso-8859-4", 5},    {"iso-8859-5", 6},    {"iso-8859-6", 7},
    {"iso-8859-7", 8},    {"iso-8859-8", 9},    {"iso-8859-9", 10},   {"windows-1250", 11},
    {"windows-1251", 12}, {"koi8-r", 13},       {"unknown-8bit", 14}, {"", -1},
};

bool IsWs(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Whether "attribute =" follows at j (blanks allowed around the attribute).
bool StartsParameter(const char* p, uint32_t n, uint32_t j) {
  while (j < n && IsWs(p[j])) ++j;
  const uint32_t from = j;
  while (j < n) {
    const unsigned char c = static_cast<unsigned char>(p[j]);
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?=", c)) break;
    ++j;
  }
  if (j == from) return false;
  while (j < n && IsWs(p[j])) ++j;
  return j < n && p[j] == '=';
}

}  // namespace

int32_t CharsetIdByName(const char* name, int32_t n) {
  if (!name) return 0;
  for (const MfcCharsetEntry* e = kCharsets; e->number != -1; ++e) {
    bool eq = n < 0 ? strcasecmp(e->name, name) == 0
                    : strncasecmp(e->name, name, static_cast<size_t>(n)) == 0;
    if (eq) return e->number;
  }
  return -1;
}

bool IsKnownCharset(const CMfcString& name) {
  if (name.empty() || name.length() > 63) return false;
  char buf[64];
  std::memcpy(buf, name.data(), name.length());
  buf[name.length()] = '\0';
  // Charset names are short runs of printable ASCII without specials.
  for (uint32_t i = 0; i < name.length(); ++i) {
    const unsigned char c = static_cast<unsigned char>(buf[i]);
    if (c == 0 || (!std::isalnum(c) && !std::strchr("!#$%&'+-^_`{}~.:", c))) return false;
  }
  UErrorCode err = U_ZERO_ERROR;
  uint16_t count = ucnv_countAliases(buf, &err);
  return U_SUCCESS(err) && count > 0;
}

int32_t CharsetIdOf(const CMfcString& name) {
  if (name.length() > 0x7FFFFFFF) return -1;
  int32_t id = CharsetIdByName(name.data(), static_cast<int32_t>(name.length()));
  if (id != -1) return id;
  return IsKnownCharset(name) ? kCharsetOtherKnown : -1;
}

const MfcCharsetEntry& CharsetByNumber(int32_t number) {
  const MfcCharsetEntry* e = kCharsets + 1;
  for (; e->number != -1; ++e)
    if (e->number == number) return *e;
  return *e;
}

const char* FindNoCase(const char* text, const char* needle, uint32_t n) {
  if (!text || !needle) return nullptr;
  if (!*needle) return text;
  if (!*text) return nullptr;
  for (uint32_t i = 0; i < n && text[i]; ++i) {
    uint32_t j = 0;
    while (needle[j] && i + j < n && text[i + j] &&
           std::tolower(static_cast<unsigned char>(text[i + j])) ==
               std::tolower(static_cast<unsigned char>(needle[j])))
      ++j;
    if (!needle[j]) return text + i;
    if (i + j >= n) return nullptr;
  }
  return nullptr;
}

CMfcString QuoteParameterValue(const CMfcString& fieldText, const char* parameterName) {
  CMfcString copy;
  fieldText.Copy(copy);
  const uint32_t n = copy.length();
  if (n == 0 || !parameterName) return copy;
  char* p = copy.at(0);  // private, NUL-terminated
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] == '\0') p[i] = '.';
  const char* hit = FindNoCase(p, parameterName, n);
  if (!hit) return copy;
  uint32_t i = static_cast<uint32_t>(hit - p) + static_cast<uint32_t>(std::strlen(parameterName));
  while (i < n && IsWs(p[i])) ++i;
  if (i >= n || p[i] != '=') return copy;
  ++i;
  while (i < n && IsWs(p[i])) ++i;
  CMfcString result;
  result.reserve(n + 2);
  result.append(p, i);
  result.append("\"", 1);
  const bool quoted = i < n && p[i] == '"';
  if (quoted) ++i;
  // An unquoted value ends before a ";" that starts another parameter: the
  // repair quotes the value, not the parameters after it.
  uint32_t end = n;
  if (!quoted) {
    for (uint32_t k = i; k < n; ++k) {
      if (p[k] == ';' && StartsParameter(p, n, k + 1)) {
        end = k;
        break;
      }
    }
  }
  for (uint32_t k = i; k < end; ++k) {
    if (p[k] != '"') continue;
    const char next = k + 1 < n ? p[k + 1] : '\0';
    if (next != '\0' && next != '\r' && next != '\n' && next != ';') p[k] = 'x';
  }
  if (end < n) {
    uint32_t e = end;
    while (e > i && IsWs(p[e - 1])) --e;
    result.append(p + i, e - i);
    result.append("\"", 1);
    result.append(p + e, n - e);
    return result;
  }
  result.append(p + i, n - i);
  if (result.length() < n || result.data()[n - 1] != '"') result.append("\"", 1);
  return result;
}

}  // namespace velmoran::mime
