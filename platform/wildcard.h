#pragma once
// The one wildcard matcher of the project. Callers keep their own reading of
// names and lists (cutting, case, separators) and match one name against one
// pattern here: the foundation's pattern lists, the scan server's mask and
// extension lists, the file searches and the stand-ins' address patterns.
#include <string_view>

namespace plat {

// How WildcardMatch reads a pattern: "*" stands for any run of characters,
// "?" for any one character, everything else for itself.
struct WildcardRules {
  // Letters A-Z and a-z compare alike.
  bool foldAsciiCase = false;
  // False: "?" never stands for a dot.
  bool questionMatchesDot = true;
  // The scan server's reading of a star: "**" matches whatever follows it,
  // and a "*" before a "." that finds no dot still matches when the pattern
  // ends after the dot or goes on with "*" (so "*." and "*.*" match every
  // name).
  bool lenientStars = false;
};

// The one wildcard matcher: true when the whole name matches the whole
// pattern. It takes at most (name length + 1) x (pattern length) steps and
// three rows of the name's length, whatever the pattern. The std::string_view
// form compares bytes; callers that need "?" to stand for one UTF-8 character
// match the decoded texts.
bool WildcardMatch(std::string_view name, std::string_view pattern, const WildcardRules& rules = {});
bool WildcardMatch(std::u32string_view name, std::u32string_view pattern, const WildcardRules& rules = {});

}  // namespace plat
