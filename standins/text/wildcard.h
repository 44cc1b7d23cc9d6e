#pragma once
// Address patterns of the stand-ins' rule and list files: "*" any run, "?"
// one character, compared without regard to ASCII case. One back-tracking
// point, so the time stays linear in practice whatever the stars.
#include <cctype>
#include <string_view>

namespace velmoran::standins {

inline bool WildcardMatch(std::string_view p, std::string_view t) {
  auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || fold(p[pi]) == fold(t[ti]))) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace velmoran::standins
