#pragma once
// Wildcard and extension matching for the include and exclude lists of the
// settings. Names and patterns are UTF-8; "?" stands for one character.
#include <string_view>

#include "platform/wildcard.h"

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
