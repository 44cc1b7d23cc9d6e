#pragma once
// Wildcard and extension matching for the include and exclude lists of the
// settings. Names and patterns are UTF-8; "?" stands for one character.
#include <string_view>

// Names and patterns are cut to this many characters.
constexpr size_t kNvPatternMaxChars = 520;

// True when the last path component of `name` matches any entry of
// `patternList` (entries separated by line breaks). False when either is null.
bool NvMatchPattern(const char* name, const char* patternList);

// True when the extension of `fileName` matches a token of `extensionList`
// (tokens separated by blanks); a lone "." token matches a name without
// extension.
bool is_file_with_extension(const char* fileName, const char* extensionList);

// One name against one pattern, both already lower-cased. A pattern without a
// dot matches the name with any extension or none; "?" never matches a dot.
bool NvWildcardMatch(std::string_view name, std::string_view pattern);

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
