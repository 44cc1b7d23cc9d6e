// Code pages through ICU: the Windows numbers of the table, numbers of our
// own for every other converter ICU knows, a per-thread converter cache and
// the conversions.
#include <strings.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "standins/cfilt/cfiltlib.h"

namespace {

struct CodePageName {
  uint32_t codePage;
  const char* converter;
};

// Windows code pages that mail and TNEF streams declare, with ICU's names.
const CodePageName kCodePages[] = {
    {437, "ibm-437"},       {737, "ibm-737"},       {775, "ibm-775"},       {850, "ibm-850"},
    {852, "ibm-852"},       {855, "ibm-855"},       {857, "ibm-857"},       {860, "ibm-860"},
    {861, "ibm-861"},       {862, "ibm-862"},       {863, "ibm-863"},       {864, "ibm-864"},
    {865, "ibm-865"},       {866, "ibm-866"},       {869, "ibm-869"},       {874, "windows-874"},
    {932, "windows-932"},   {936, "windows-936"},   {949, "windows-949"},   {950, "windows-950"},
    {1200, "UTF-16LE"},     {1201, "UTF-16BE"},     {1250, "windows-1250"}, {1251, "windows-1251"},
    {1252, "windows-1252"}, {1253, "windows-1253"}, {1254, "windows-1254"}, {1255, "windows-1255"},
    {1256, "windows-1256"}, {1257, "windows-1257"}, {1258, "windows-1258"}, {10000, "macintosh"},
    {12000, "UTF-32LE"},    {12001, "UTF-32BE"},    {20127, "US-ASCII"},    {20866, "KOI8-R"},
    {21866, "KOI8-U"},      {28591, "ISO-8859-1"},  {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},  {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"},  {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"},
    {50220, "ISO-2022-JP"}, {50225, "ISO-2022-KR"}, {51932, "EUC-JP"},      {51936, "EUC-CN"},
    {51949, "EUC-KR"},      {52936, "HZ"},          {54936, "GB18030"},     {65000, "UTF-7"},
    {65001, "UTF-8"},
};

// MIME names that Windows maps to another code page than ICU's converter
// of the same name would suggest.
const CodePageName kMimeNames[] = {
    {936, "gb2312"},  {949, "ks_c_5601-1987"}, {950, "big5"}, {932, "shift_jis"},
    {1200, "utf-16"}, {50220, "iso-2022-jp"},  {936, "gbk"},  {20127, "ascii"},
};

// Numbers of our own for converters outside the table start here.
constexpr uint32_t kFirstOwnCodePage = 0x10000;
// Longest charset name looked up.
constexpr size_t kMaxCharsetName = 63;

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

// Code page numbers by ICU's converter name: the table's, then numbers of
// our own handed out as other converters are asked for. Names are kept for
// the process's life, so the pointers Codepage2Converter gives stay valid.
class CodePageRegistry {
 public:
  static CodePageRegistry& Instance() {
    static CodePageRegistry registry;
    return registry;
  }

  uint32_t NumberOf(const std::string& opened) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& e : m_table)
      if (e.first == opened) return e.second;
    for (size_t i = 0; i < m_own.size(); ++i)
      if (m_own[i] == opened) return kFirstOwnCodePage + static_cast<uint32_t>(i);
    m_own.push_back(opened);
    return kFirstOwnCodePage + static_cast<uint32_t>(m_own.size() - 1);
  }

  const char* NameOf(uint32_t codePage) {
    for (const CodePageName& e : kCodePages)
      if (e.codePage == codePage) return e.converter;
    if (codePage < kFirstOwnCodePage) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t i = codePage - kFirstOwnCodePage;
    return i < m_own.size() ? m_own[i].c_str() : nullptr;
  }

 private:
  CodePageRegistry() {
    for (const CodePageName& e : kCodePages) {
      std::string n = OpenedName(e.converter);
      if (!n.empty()) m_table.emplace_back(std::move(n), e.codePage);
    }
  }

  std::mutex m_mutex;
  std::vector<std::pair<std::string, uint32_t>> m_table;  // ICU's name, Windows number
  std::deque<std::string> m_own;                          // by number - kFirstOwnCodePage
};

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
    const char* name = Codepage2Converter(codePage);
    if (!name) {
      // Unknown numbers share the default's converter.
      codePage = CF_DEFAULT_CODEPAGE;
      name = Codepage2Converter(codePage);
    }
    for (auto& e : m_entries)
      if (e.first == codePage) return e.second;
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

// ICU counts in int32_t.
constexpr size_t kMaxConvertedUnits = 0x3FFFFFFF;

}  // namespace

int32_t Charset2Codepage(std::string_view charset) {
  if (charset.empty() || charset.size() > kMaxCharsetName) return 0;
  if (charset.find('\0') != std::string_view::npos) return 0;
  const std::string name(charset);
  for (const CodePageName& e : kMimeNames)
    if (strcasecmp(e.converter, name.c_str()) == 0) return static_cast<int32_t>(e.codePage);
  const std::string opened = OpenedName(name.c_str());
  if (opened.empty()) return 0;
  return static_cast<int32_t>(CodePageRegistry::Instance().NumberOf(opened));
}

const char* Codepage2Converter(uint32_t codePage) { return CodePageRegistry::Instance().NameOf(codePage); }

namespace {
constexpr uint32_t kUtf8CodePage = 65001;
}  // namespace

bool Ascii2BSTR(std::string_view text, uint32_t codePage, std::u16string& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > kMaxConvertedUnits / 2) return false;
  if (codePage == kUtf8CodePage) {
    // Most mail is UTF-8: ICU's direct conversion is several times faster
    // than a converter and substitutes the same way.
    out.resize(text.size() + 1);
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err) || n < 0) {
      out.clear();
      return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
  }
  UConverter* c = ConverterFor(codePage);
  if (!c) return false;
  ucnv_resetToUnicode(c);
  // No converter gives more than two UTF-16 units per input byte.
  out.resize(text.size() * 2 + 2);
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                  text.data(), static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err) || n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}

bool Ascii2Unicode(std::string_view text, uint32_t codePage, std::u16string& out) {
  return Ascii2BSTR(text, codePage, out);
}

bool Unicode2Ascii(std::u16string_view text, uint32_t codePage, std::string& out) {
  out.clear();
  if (text.empty()) return true;
  if (text.size() > kMaxConvertedUnits / 8) return false;
  UConverter* c = ConverterFor(codePage);
  if (!c) return false;
  ucnv_resetFromUnicode(c);
  out.resize(UCNV_GET_MAX_BYTES_FOR_STRING(text.size(), ucnv_getMaxCharSize(c)));
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n =
      ucnv_fromUChars(c, out.data(), static_cast<int32_t>(out.size()), reinterpret_cast<const UChar*>(text.data()),
                      static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err) || n < 0) {
    out.clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return true;
}
