#include "foundation/text/pattern.h"

#include <string>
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

bool NvWildcardMatch(std::string_view name, std::string_view pattern) {
  if (name.empty() || pattern.empty()) return false;
  plat::WildcardRules rules;
  rules.questionMatchesDot = false;
  return plat::WildcardMatch(ForMatching(name, U"."), ForMatching(pattern, U".*"), rules);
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
