// Fuzzes keyword filters: the input up to its first NUL byte is a keyword
// list (UTF-8), the rest a text (UTF-16LE, unpaired surrogates included).
// A naive search over the case-folded text and keywords must find the same
// keyword: the one ending first, of several ending there the first listed.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "standins/cfilt/cfiltlib.h"
#include "tests/support/fuzz_target.h"

namespace {

bool IsSpace(UChar32 c) { return c == ' ' || (c >= '\t' && c <= '\r') || u_isUWhiteSpace(c); }

// The whole string case-folded, white-space runs as one blank, trimmed.
std::u32string Folded(const std::u16string& s) {
  std::u16string folded(s.size() * 3 + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), static_cast<int32_t>(folded.size()),
                                  reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()),
                                  U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) std::abort();
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(folded.data(), i, n, c);
    if (IsSpace(c)) {
      if (!out.empty() && out.back() != U' ') out.push_back(U' ');
    } else {
      out.push_back(static_cast<char32_t>(c));
    }
  }
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  const void* nul = size ? std::memchr(bytes, 0, size) : nullptr;
  const size_t listSize = nul ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : size;
  const std::string list(bytes, listSize);
  std::u16string text;
  for (size_t i = listSize + 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));

  // The reference: each listed keyword's first end in the folded text.
  std::vector<std::u32string> needles;
  size_t best = SIZE_MAX, bestEnd = SIZE_MAX;
  const std::u32string hay = Folded(text);
  for (size_t pos = 0; pos <= list.size();) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    std::u32string needle = Folded(plat::Utf8ToUtf16(std::string_view(list).substr(pos, end - pos)));
    pos = end + 1;
    if (needle.empty()) continue;
    const size_t at = hay.find(needle);
    if (at != std::u32string::npos && at + needle.size() < bestEnd) {
      bestEnd = at + needle.size();
      best = needles.size();
    }
    needles.push_back(std::move(needle));
  }

  CF_FILTER filter = ContentFiltering_Compile(list.c_str(), 10);
  if ((filter == nullptr) != needles.empty()) std::abort();
  if (!filter) return 0;
  ContentFiltering_AddRef(filter);
  char16_t matched[CF_MATCHED_KEYWORD_CHARS];
  const int32_t found = ContentFiltering_MatchWithResult(filter, text.data(), static_cast<uint32_t>(text.size()),
                                                         matched, CF_MATCHED_KEYWORD_CHARS);
  ContentFiltering_Release(filter);
  if ((found != 0) != (best != SIZE_MAX)) std::abort();
  // The matched keyword, unless cut, folds to the reference's.
  const std::u16string got(found ? matched : u"");
  if (found && got.size() < CF_MATCHED_KEYWORD_CHARS - 2 && Folded(got) != needles[best]) std::abort();
  return 0;
}
