#pragma once
// Line-oriented rule and settings files of the stand-ins: "#" starts a
// comment, blank lines are skipped, each other line is trimmed and split into
// its first word and the (trimmed) rest.
#include <cctype>
#include <cstddef>
#include <string_view>

namespace velmoran::standins {

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct ConfigLine {
  size_t number = 0;  // counted from 1
  std::string_view word;
  std::string_view rest;
};

// Calls take(const ConfigLine&) for each line in order; stops at the first
// false and returns false then.
template <typename Take>
bool ForEachConfigLine(std::string_view text, Take&& take) {
  size_t number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = TrimBlanks(line);
    if (line.empty()) continue;
    size_t blank = 0;
    while (blank < line.size() && !std::isspace(static_cast<unsigned char>(line[blank]))) ++blank;
    if (!take(ConfigLine{number, line.substr(0, blank), TrimBlanks(line.substr(blank))})) return false;
  }
  return true;
}

}  // namespace velmoran::standins
