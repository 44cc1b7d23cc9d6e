#pragma once
// Address patterns of the stand-ins' rule and list files: "*" any run, "?"
// one character, compared without regard to ASCII case; the project's one
// wildcard matcher.
#include <string_view>

#include "platform/wildcard.h"

namespace velmoran::standins {

inline bool WildcardMatch(std::string_view p, std::string_view t) {
  plat::WildcardRules rules;
  rules.foldAsciiCase = true;
  return plat::WildcardMatch(t, p, rules);
}

}  // namespace velmoran::standins
