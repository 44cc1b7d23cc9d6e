#include "platform/sqldb/casefold.h"

#include <unicode/uchar.h>

#include <vector>

#include "platform/text.h"

namespace plat::sqldb {

namespace {

// Invalid bytes map into a private range above every code point.
constexpr char32_t kInvalidBase = 0x110000;

std::vector<char32_t> Folded(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = Utf8SequenceAt(s, i, &cp);
    if (n == 0) {
      out.push_back(kInvalidBase + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
    i += n;
  }
  return out;
}

}  // namespace

int CompareFolded(std::string_view a, std::string_view b) {
  const std::vector<char32_t> fa = Folded(a), fb = Folded(b);
  const size_t n = fa.size() < fb.size() ? fa.size() : fb.size();
  for (size_t i = 0; i < n; ++i)
    if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
  return fa.size() == fb.size() ? 0 : (fa.size() < fb.size() ? -1 : 1);
}

bool LikeMatch(std::string_view value, std::string_view pattern, char32_t escape) {
  const std::vector<char32_t> v = Folded(value);
  const std::vector<char32_t> raw = Folded(pattern);
  // Pattern items: a literal code point, '_' (any one) or '%' (any run).
  struct Item {
    enum Kind { Literal, One, Any } kind;
    char32_t cp;
  };
  const char32_t esc = escape == 0 ? 0 : static_cast<char32_t>(u_foldCase(static_cast<UChar32>(escape), U_FOLD_CASE_DEFAULT));
  std::vector<Item> p;
  p.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char32_t c = raw[i];
    if (esc != 0 && c == esc && i + 1 < raw.size()) {
      p.push_back({Item::Literal, raw[++i]});
    } else if (c == U'%') {
      if (p.empty() || p.back().kind != Item::Any) p.push_back({Item::Any, 0});
    } else if (c == U'_') {
      p.push_back({Item::One, 0});
    } else {
      p.push_back({Item::Literal, c});
    }
  }
  // Greedy match that backtracks only to the last '%': O(|v| * |p|).
  size_t vi = 0, pi = 0, starP = SIZE_MAX, starV = 0;
  while (vi < v.size()) {
    if (pi < p.size() && p[pi].kind != Item::Any &&
        (p[pi].kind == Item::One || p[pi].cp == v[vi])) {
      ++vi;
      ++pi;
    } else if (pi < p.size() && p[pi].kind == Item::Any) {
      starP = pi++;
      starV = vi;
    } else if (starP != SIZE_MAX) {
      pi = starP + 1;
      vi = ++starV;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == Item::Any) ++pi;
  return pi == p.size();
}

}  // namespace plat::sqldb
