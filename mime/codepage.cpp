#include "mime/codepage.h"

#include <strings.h>
#include <unicode/ucnv.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velmoran::mime {

namespace {

struct CodePageName {
  uint32_t codePage;
  const char* converter;
};

// Windows code pages that mail and TNEF streams declare, with ICU's names.
const CodePageName kCodePages[] = {
    {437, "ibm-437"},        {737, "ibm-737"},        {775, "ibm-775"},
    {850, "ibm-850"},        {852, "ibm-852"},        {855, "ibm-855"},
    {857, "ibm-857"},        {860, "ibm-860"},        {861, "ibm-861"},
    {862, "ibm-862"},        {863, "ibm-863"},        {864, "ibm-864"},
    {865, "ibm-865"},        {866, "ibm-866"},        {869, "ibm-869"},
    {874, "windows-874"},    {932, "windows-932"},    {936, "windows-936"},
    {949, "windows-949"},    {950, "windows-950"},    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},      {1250, "windows-1250"},  {1251, "windows-1251"},
    {1252, "windows-1252"},  {1253, "windows-1253"},  {1254, "windows-1254"},
    {1255, "windows-1255"},  {1256, "windows-1256"},  {1257, "windows-1257"},
    {1258, "windows-1258"},  {10000, "macintosh"},    {12000, "UTF-32LE"},
    {12001, "UTF-32BE"},     {20127, "US-ASCII"},     {20866, "KOI8-R"},
    {21866, "KOI8-U"},       {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},   {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"},  {50225, "ISO-2022-KR"},  {51932, "EUC-JP"},
    {51936, "EUC-CN"},       {51949, "EUC-KR"},       {52936, "HZ"},
    {54936, "GB18030"},      {65000, "UTF-7"},        {65001, "UTF-8"},
};

// MIME names that Windows maps to another code page than ICU's converter
// of the same name would suggest.
const CodePageName kMimeNames[] = {
    {936, "gb2312"},   {949, "ks_c_5601-1987"}, {950, "big5"},  {932, "shift_jis"},
    {1200, "utf-16"},  {50220, "iso-2022-jp"},  {936, "gbk"},   {20127, "ascii"},
};

// Name of the converter ICU opens for a name; empty when it opens none.
std::string OpenedName(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name, &err);
  if (!c || U_FAILURE(err)) {
    if (c) ucnv_close(c);
    return std::string();
  }
  err = U_ZERO_ERROR;
  std::string opened = ucnv_getName(c, &err);
  ucnv_close(c);
  return U_SUCCESS(err) ? opened : std::string();
}

// Converter names of the table, so that any alias finds its code page.
const std::vector<std::pair<std::string, uint32_t>>& ByConverter() {
  static const std::vector<std::pair<std::string, uint32_t>> table = [] {
    std::vector<std::pair<std::string, uint32_t>> t;
    for (const CodePageName& e : kCodePages) {
      std::string n = OpenedName(e.converter);
      if (!n.empty()) t.emplace_back(std::move(n), e.codePage);
    }
    return t;
  }();
  return table;
}

// The converters of this thread, one per code page, closed when it ends.
class ConverterCache {
 public:
  ConverterCache() = default;
  ConverterCache(const ConverterCache&) = delete;
  ConverterCache& operator=(const ConverterCache&) = delete;
  ~ConverterCache() {
    for (auto& e : m_entries) ucnv_close(e.second);
  }
  UConverter* Get(uint32_t codePage) {
    for (auto& e : m_entries)
      if (e.first == codePage) return e.second;
    const char* name = CodePageConverterName(codePage);
    if (!name) name = CodePageConverterName(kDefaultCodePage);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* c = ucnv_open(name, &err);
    if (!c || U_FAILURE(err)) {
      if (c) ucnv_close(c);
      return nullptr;
    }
    err = U_ZERO_ERROR;
    ucnv_setSubstChars(c, "?", 1, &err);
    m_entries.emplace_back(codePage, c);
    return c;
  }

 private:
  std::vector<std::pair<uint32_t, UConverter*>> m_entries;
};

UConverter* ConverterFor(uint32_t codePage) {
  thread_local ConverterCache cache;
  return cache.Get(codePage);
}

}  // namespace

const char* CodePageConverterName(uint32_t codePage) {
  for (const CodePageName& e : kCodePages)
    if (e.codePage == codePage) return e.converter;
  return nullptr;
}

int32_t Charset2Codepage(const CMfcString& charset) {
  if (charset.empty() || charset.length() > 63) return 0;
  char name[64];
  std::memcpy(name, charset.data(), charset.length());
  name[charset.length()] = '\0';
  if (std::memchr(name, '\0', charset.length())) return 0;
  for (const CodePageName& e : kMimeNames)
    if (strcasecmp(e.converter, name) == 0) return static_cast<int32_t>(e.codePage);
  const std::string opened = OpenedName(name);
  if (opened.empty()) return 0;
  for (const auto& e : ByConverter())
    if (e.first == opened) return static_cast<int32_t>(e.second);
  return 0;
}

namespace {
bool ToUtf16With(UConverter* c, const char* bytes, uint32_t length, std::u16string& out) {
  ucnv_resetToUnicode(c);
  // No converter gives more than two UTF-16 units per input byte.
  out.resize(static_cast<size_t>(length) * 2 + 2);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(out.data()),
                                  static_cast<int32_t>(out.size()), bytes,
                                  static_cast<int32_t>(length), &err);
  if (U_FAILURE(err) || n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}
}  // namespace

bool CodePageToUtf16(const char* bytes, uint32_t length, uint32_t codePage, std::u16string& out) {
  out.clear();
  if (length == 0) return true;
  if (length > 0x3FFFFFFF) return false;
  UConverter* c = ConverterFor(codePage);
  return c && ToUtf16With(c, bytes, length, out);
}

bool Utf16ToCodePage(const char16_t* text, size_t length, uint32_t codePage, std::string& out) {
  out.clear();
  if (length == 0) return true;
  if (length > 0x3FFFFFFF) return false;
  UConverter* c = ConverterFor(codePage);
  if (!c) return false;
  ucnv_resetFromUnicode(c);
  out.resize(UCNV_GET_MAX_BYTES_FOR_STRING(length, ucnv_getMaxCharSize(c)));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n =
      ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()),
                      reinterpret_cast<const UChar*>(text), static_cast<int32_t>(length), &err);
  if (U_FAILURE(err) || n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

bool CharsetToUtf16(const CMfcString& charset, const char* bytes, uint32_t length,
                    std::u16string& out) {
  out.clear();
  if (const int32_t cp = Charset2Codepage(charset))
    return CodePageToUtf16(bytes, length, static_cast<uint32_t>(cp), out);
  // A charset outside the code-page table that ICU still knows.
  if (charset.empty() || charset.length() > 63) return false;
  const std::string name(charset.data(), charset.length());
  if (name.find('\0') != std::string::npos) return false;
  if (length > 0x3FFFFFFF) return false;
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(name.c_str(), &err);
  if (!c || U_FAILURE(err)) {
    if (c) ucnv_close(c);
    return false;
  }
  const bool ok = ToUtf16With(c, bytes, length, out);
  ucnv_close(c);
  return ok;
}

std::u16string Ascii2BSTR(const CMfcString& text, uint32_t codePage) {
  std::u16string out;
  if (!CodePageToUtf16(text.data(), text.length(), codePage, out)) out.clear();
  return out;
}

}  // namespace velmoran::mime
