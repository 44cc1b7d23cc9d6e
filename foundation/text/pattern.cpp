#include "foundation/text/pattern.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/files.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"

namespace {

constexpr size_t kMaxExtensionKept = 32;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text decoded, cut to the characters matching looks at, with `noDot`
// added when it holds no dot.
std::u32string ForMatching(std::string_view text, std::u32string_view noDot) {
  std::u32string s = NvDecodeUtf8(text);
  if (s.size() > kNvPatternMaxChars) s.resize(kNvPatternMaxChars);
  if (s.find(U'.') == std::u32string::npos) s += noDot;
  return s;
}

template <class C>
bool CharMatches(C c, C p, const WildcardRules& rules) {
  if (p == C('?')) return rules.questionMatchesDot || c != C('.');
  if (c == p) return true;
  if (!rules.foldAsciiCase) return false;
  auto lower = [](C x) { return x >= C('A') && x <= C('Z') ? C(x - C('A') + C('a')) : x; };
  return lower(c) == lower(p);
}

// Whether name[i..] matches pattern[j..], filled for j from the end of the
// pattern to its start, one row of all i at a time; a row needs only the two
// after it.
template <class C>
bool Match(std::basic_string_view<C> name, std::basic_string_view<C> pattern, const WildcardRules& rules) {
  const size_t n = name.size(), m = pattern.size();
  std::vector<uint8_t> row(n + 1), next(n + 1, 0), after(n + 1, 0);
  next[n] = 1;  // the empty pattern matches the empty rest of the name
  for (size_t j = m; j-- > 0;) {
    const C p = pattern[j];
    if (p != C('*')) {
      row[n] = 0;
      for (size_t i = 0; i < n; ++i) row[i] = CharMatches(name[i], p, rules) && next[i + 1];
    } else if (!rules.lenientStars) {
      row[n] = next[n];
      for (size_t i = n; i-- > 0;) row[i] = next[i] || row[i + 1];
    } else if (j + 1 == m || pattern[j + 1] == C('*')) {
      std::fill(row.begin(), row.end(), 1);
    } else {
      // The star takes a run, the character after it one more; `after` is
      // the row behind that character.
      const C c = pattern[j + 1];
      const uint8_t fallback = c == C('.') && (j + 2 == m || pattern[j + 2] == C('*'));
      uint8_t any = 0;
      row[n] = fallback;
      for (size_t i = n; i-- > 0;) {
        any = any || (CharMatches(name[i], c, rules) && after[i + 1]);
        row[i] = any || fallback;
      }
    }
    std::swap(after, next);
    std::swap(next, row);
  }
  return next[0] != 0;
}

// The last path component of a name, cut and lower-cased for matching.
std::string MatchName(const char* name) {
  std::u32string s = NvDecodeUtf8(name);
  if (s.size() > kNvPatternMaxChars) {
    size_t dot = s.rfind(U'.');
    size_t extLen = dot == std::u32string::npos ? kNvPatternMaxChars : s.size() - dot;
    if (extLen < kMaxExtensionKept) {
      s = s.substr(0, kNvPatternMaxChars - extLen) + s.substr(dot);
    } else {
      s.resize(kNvPatternMaxChars);
    }
  }
  if (!s.empty() && (s.back() == U'/' || s.back() == U'\\')) s.pop_back();
  size_t sep = s.find_last_of(U"/\\");
  if (sep != std::u32string::npos) s.erase(0, sep + 1);
  std::string out = NvEncodeUtf8(s);
  TrimRight(out);
  return NvToLower(out);
}

// Splits at line breaks; CR LF counts as one break.
std::vector<std::string_view> SplitLines(std::string_view list) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t end = list.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(list.substr(pos));
      break;
    }
    lines.push_back(list.substr(pos, end - pos));
    pos = end + ((list[end] == '\r' && end + 1 < list.size() && list[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

std::string CutChars(std::string_view text, size_t maxChars) {
  std::u32string s = NvDecodeUtf8(text);
  if (s.size() <= maxChars) return std::string(text);
  s.resize(maxChars);
  return NvEncodeUtf8(s);
}

}  // namespace

bool WildcardMatch(std::string_view name, std::string_view pattern, const WildcardRules& rules) {
  return Match(name, pattern, rules);
}

bool WildcardMatch(std::u32string_view name, std::u32string_view pattern, const WildcardRules& rules) {
  return Match(name, pattern, rules);
}

bool NvWildcardMatch(std::string_view name, std::string_view pattern) {
  if (name.empty() || pattern.empty()) return false;
  WildcardRules rules;
  rules.questionMatchesDot = false;
  return WildcardMatch(ForMatching(name, U"."), ForMatching(pattern, U".*"), rules);
}

bool NvMatchPattern(const char* name, const char* patternList) {
  if (name == nullptr || patternList == nullptr) return false;
  std::string_view list = NvSkipLeadingSpace(patternList);
  if (list.empty()) return false;
  std::string target = MatchName(name);
  for (std::string_view line : SplitLines(list)) {
    std::string entry = CutChars(line, kNvPatternMaxChars);
    entry = NvToLower(Trim(entry));
    if (entry.empty()) {
      NVTRACE("", TRACE_INFO, 8, "EMPTY PATTERN !!!\n");
      continue;
    }
    if (entry == "*") return true;
    if (entry == "*.") {
      if (!target.empty() && target.back() == '.') return true;
      continue;
    }
    if (NvWildcardMatch(target, entry)) return true;
  }
  return false;
}

bool is_file_with_extension(const char* fileName, const char* extensionList) {
  NVTRACE("", TRACE_INFO, 0, "is_file_with_extension()\n");
  if (fileName == nullptr || extensionList == nullptr) return false;
  NVTRACE("", TRACE_INFO, 6, "pattern = '%s'\n", extensionList);
  std::string_view list = NvSkipLeadingSpace(extensionList);
  if (list.empty()) return false;
  const char* ext = NvGetFileExtension(fileName);
  if (ext != nullptr) {
    std::string pure = CutChars(ext, kNvPatternMaxChars);
    pure = NvToLower(TrimRight(pure));
    NVTRACE("", TRACE_INFO, 6, "PURE FILEEXT: %s\n", pure.c_str());
    bool found = false;
    ForEachWord(list, IsBlank, [&](std::string_view word) {
      if (found) return;
      std::string token = NvToLower(word);
      found = NvWildcardMatch(pure, token);
      if (found) NVTRACE("", TRACE_INFO, 6, "success with '%s'\n", token.c_str());
    });
    return found;
  }
  bool loneDot = false;
  ForEachWord(list, IsBlank, [&](std::string_view word) { loneDot = loneDot || word == "."; });
  if (loneDot) NVTRACE("", TRACE_INFO, 6, "success with '.'\n");
  return loneDot;
}
