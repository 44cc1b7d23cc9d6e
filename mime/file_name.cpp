#include "mime/file_name.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mime/charset.h"
#include "mime/codec.h"
#include "mime/media_type.h"
#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"

namespace velmoran::mime {

namespace {

constexpr uint32_t kMaxSectionNumber = 999999999;

// %XX escapes decoded; a "%" without two hexadecimal digits stays as it is.
void AppendPercentDecoded(std::string& out, const CMfcString& value, uint32_t from) {
  const char* p = value.data();
  const uint32_t n = value.length();
  for (uint32_t i = from; i < n; ++i) {
    int hi = -1, lo = -1;
    if (p[i] == '%' && i + 2 < n && (hi = HexValue(static_cast<unsigned char>(p[i + 1]))) >= 0 &&
        (lo = HexValue(static_cast<unsigned char>(p[i + 2]))) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(p[i]);
    }
  }
}

// charset'language'text: the charset, and where the text starts (0 and an
// empty charset when the two quotes are missing).
uint32_t SplitCharset(const CMfcString& value, std::string& charset) {
  const char* p = value.data();
  const uint32_t n = value.length();
  const void* q1 = std::memchr(p, '\'', n);
  if (!q1) return 0;
  const uint32_t a = static_cast<uint32_t>(static_cast<const char*>(q1) - p);
  const void* q2 = std::memchr(p + a + 1, '\'', n - a - 1);
  if (!q2) return 0;
  charset.assign(p, a);
  return static_cast<uint32_t>(static_cast<const char*>(q2) - p) + 1;
}

// The name in UTF-8 when the converter knows its charset.
std::string InUtf8(const std::string& bytes, const std::string& charset) {
  if (charset.empty()) return bytes;
  const int32_t cp = Charset2Codepage(charset);
  if (cp == 0 || cp == 65001 || cp == 20127) return bytes;
  std::u16string wide;
  if (!Ascii2BSTR(bytes, static_cast<uint32_t>(cp), wide)) return bytes;
  return plat::Utf16ToUtf8(wide);
}

// The last `max` bytes of a UTF-8 text, starting at a character.
std::string Tail(const std::string& s, uint32_t max) {
  if (s.size() <= max) return s;
  size_t from = s.size() - max;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return s.substr(from);
}

CMfcString Finished(std::string name, const MfcLimits& limits) {
  std::replace(name.begin(), name.end(), '\0', '.');
  name = Tail(name, static_cast<uint32_t>(std::max<int32_t>(limits.nameLength, 0)));
  return CMfcString(name.data(), static_cast<uint32_t>(name.size()));
}

struct Section {
  uint32_t number;
  bool encoded;
  CMfcParameter* parameter;
};

}  // namespace

CMfcString ExtendedParameterValue(CMfcParameter* first, const char* attribute, const MfcLimits& limits) {
  const uint32_t n = static_cast<uint32_t>(std::strlen(attribute));
  std::vector<Section> sections;
  for (CMfcParameter* p = first; p; p = p->Next()) {
    const CMfcString& a = p->Attribute();
    if (!IsNameAttribute(a, attribute) || a.length() == n) continue;
    if (a.length() == n + 1) {  // name*=charset'language'text
      std::string charset, bytes;
      const uint32_t from = SplitCharset(p->Value(), charset);
      AppendPercentDecoded(bytes, p->Value(), from);
      if (!bytes.empty()) return Finished(InUtf8(bytes, charset), limits);
      continue;
    }
    uint64_t number = 0;
    uint32_t i = n + 1;
    for (; i < a.length() && a[i] != '*'; ++i)
      number = std::min<uint64_t>(number * 10 + (a[i] - '0'), kMaxSectionNumber + 1);
    if (number > kMaxSectionNumber) continue;
    sections.push_back({static_cast<uint32_t>(number), i < a.length(), p});
  }
  if (sections.empty()) return CMfcString();
  std::stable_sort(sections.begin(), sections.end(),
                   [](const Section& x, const Section& y) { return x.number < y.number; });
  // Sections 0, 1, 2, ... up to the first gap; the first of a repeated number.
  std::vector<const Section*> run;
  for (const Section& s : sections) {
    if (s.number == run.size())
      run.push_back(&s);
    else if (s.number > run.size())
      break;
  }
  if (run.empty()) return CMfcString();
  std::string charset;
  uint32_t skip = 0;
  if (run[0]->encoded) skip = SplitCharset(run[0]->parameter->Value(), charset);
  const size_t keep = static_cast<size_t>(std::max<int32_t>(limits.nameSections, 1));
  const size_t begin = run.size() > keep ? run.size() - keep : 0;
  std::string bytes;
  for (size_t k = begin; k < run.size(); ++k) {
    const Section& s = *run[k];
    const CMfcString& value = s.parameter->Value();
    const uint32_t from = k == 0 ? skip : 0;
    if (s.encoded)
      AppendPercentDecoded(bytes, value, from);
    else if (from < value.length())
      bytes.append(value.data() + from, value.length() - from);
  }
  return Finished(InUtf8(bytes, charset), limits);
}

CMfcString AttachmentNameOf(const CMfcString& disposition, const CMfcString& contentType, const MfcLimits& limits) {
  if (!disposition.empty()) {
    CMfcDispositionType raw(disposition, nullptr);
    CMfcString name = ExtendedParameterValue(raw.FirstParameter(), "filename", limits);
    if (!name.empty()) return name;
    CMfcDispositionType repaired(QuoteParameterValue(disposition, "filename"), nullptr);
    name = repaired.Filename();
    if (!name.empty()) return name;
  }
  if (!contentType.empty()) {
    CMfcMediaType raw(contentType, nullptr);
    CMfcString name = ExtendedParameterValue(raw.FirstParameter(), "name", limits);
    if (!name.empty()) return name;
    CMfcMediaType repaired(QuoteParameterValue(contentType, "name"), nullptr);
    return repaired.Name();
  }
  return CMfcString();
}

}  // namespace velmoran::mime
