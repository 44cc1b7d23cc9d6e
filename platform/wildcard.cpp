#include "platform/wildcard.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace plat {
namespace {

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

}  // namespace

bool WildcardMatch(std::string_view name, std::string_view pattern, const WildcardRules& rules) {
  return Match(name, pattern, rules);
}

bool WildcardMatch(std::u32string_view name, std::u32string_view pattern, const WildcardRules& rules) {
  return Match(name, pattern, rules);
}

}  // namespace plat
