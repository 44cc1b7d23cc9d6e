#include "foundation/text/pattern.h"

#include <string>
#include <vector>

#include "foundation/text/files.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"

namespace {

constexpr size_t kMaxExtensionKept = 32;

bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

// Index just after the first occurrence of `seg` in `text` at or after
// `from`, or npos.
size_t FindSegment(std::u32string_view text, size_t from, std::u32string_view seg) {
  if (seg.size() > text.size()) return std::u32string_view::npos;
  for (size_t start = from; start + seg.size() <= text.size(); ++start) {
    size_t k = 0;
    for (; k < seg.size(); ++k) {
      char32_t p = seg[k];
      char32_t c = text[start + k];
      if (p == U'?' ? c == U'.' : p != c) break;
    }
    if (k == seg.size()) return start + seg.size();
  }
  return std::u32string_view::npos;
}

std::u32string Wrapped(std::string_view text, std::u32string_view noDotSuffix) {
  std::u32string s = NvDecodeUtf8(text);
  if (s.size() > kNvPatternMaxChars) s.resize(kNvPatternMaxChars);
  std::u32string out = U"<" + s;
  if (s.find(U'.') == std::u32string::npos) out += noDotSuffix;
  out += U'>';
  return out;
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

int NvFindPatternSegment(std::string_view text, std::string_view segment) {
  std::u32string t = NvDecodeUtf8(text);
  size_t end = FindSegment(t, 0, NvDecodeUtf8(segment));
  if (end == std::u32string::npos) return -1;
  return static_cast<int>(NvEncodeUtf8(std::u32string_view(t).substr(0, end)).size());
}

bool NvWildcardMatch(std::string_view name, std::string_view pattern) {
  if (name.empty() || pattern.empty()) return false;
  std::u32string n = Wrapped(name, U".");
  std::u32string p = Wrapped(pattern, U".*");
  size_t pos = 0;
  size_t start = 0;
  while (start <= p.size()) {
    size_t star = p.find(U'*', start);
    if (star == std::u32string::npos) star = p.size();
    std::u32string_view seg = std::u32string_view(p).substr(start, star - start);
    if (!seg.empty()) {
      pos = FindSegment(n, pos, seg);
      if (pos == std::u32string::npos) return false;
    }
    start = star + 1;
  }
  return true;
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
    size_t pos = 0;
    while (pos < list.size()) {
      size_t end = list.find_first_of(" \t", pos);
      if (end == std::string_view::npos) end = list.size();
      if (end > pos) {
        std::string token = NvToLower(list.substr(pos, end - pos));
        if (NvWildcardMatch(pure, token)) {
          NVTRACE("", TRACE_INFO, 6, "success with '%s'\n", token.c_str());
          return true;
        }
      }
      pos = end + 1;
    }
    return false;
  }
  for (size_t dot = list.find('.'); dot != std::string_view::npos; dot = list.find('.', dot + 1)) {
    bool startsToken = dot == 0 || IsBlank(static_cast<unsigned char>(list[dot - 1]));
    bool endsToken = dot + 1 == list.size() || IsBlank(static_cast<unsigned char>(list[dot + 1]));
    if (startsToken && endsToken) {
      NVTRACE("", TRACE_INFO, 6, "success with '.'\n");
      return true;
    }
  }
  return false;
}
