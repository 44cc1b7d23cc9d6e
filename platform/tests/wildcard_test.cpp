#include "platform/wildcard.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace plat {
namespace {

TEST(WildcardMatch, Rules) {
  WildcardRules plain;
  WildcardRules folded;
  folded.foldAsciiCase = true;
  WildcardRules noDot;
  noDot.questionMatchesDot = false;
  WildcardRules lenient;
  lenient.foldAsciiCase = true;
  lenient.lenientStars = true;
  const struct {
    const char* name;
    const char* pattern;
    const WildcardRules& rules;
    bool match;
  } cases[] = {
      {"", "", plain, true},           {"", "*", plain, true},           {"a", "", plain, false},
      {"abc", "a*c", plain, true},     {"abd", "a*c", plain, false},     {"ABC", "abc", plain, false},
      {"ABC", "a?c", folded, true},    {"a.c", "a?c", plain, true},      {"a.c", "a?c", noDot, false},
      {"abc", "**", plain, true},      {"ab", "a**c", plain, false},     {"abcabd", "*ab?", plain, true},
      {"a", "*.", plain, false},       {"a", "*.", lenient, true},       {"a", "*.*", lenient, true},
      {"a.b", "*.*x", lenient, true},  {"a.b", "*.x", lenient, false},   {"ab", "a**c", lenient, true},
      {"a.EXE", "*.exe", lenient, true}, {"a.exe.txt", "*.exe", lenient, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(std::string_view(c.name), std::string_view(c.pattern), c.rules), c.match)
        << c.name << " / " << c.pattern;
  EXPECT_TRUE(WildcardMatch(std::u32string_view(U"\u00fc.txt"), std::u32string_view(U"?.txt")));
}

TEST(WildcardMatch, LongNamesAgainstManyStarsFinish) {
  // A backtracking matcher needs on the order of C(n, k) steps for k pieces
  // "*x" against n matching characters; these never finish that way.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "*a";
  EXPECT_FALSE(WildcardMatch(std::string(40, 'a'), fifteen + "b"));
  EXPECT_TRUE(WildcardMatch(std::string(40, 'a') + "b", fifteen + "b"));
  const std::string name(4096, 'a');
  std::string stars(255, '*');
  std::string pieces;
  for (int i = 0; i < 127; ++i) pieces += "*a";
  pieces += "b";
  for (bool lenient : {false, true}) {
    WildcardRules rules;
    rules.lenientStars = lenient;
    EXPECT_TRUE(WildcardMatch(name, stars, rules));
    EXPECT_FALSE(WildcardMatch(name, pieces, rules));
    EXPECT_TRUE(WildcardMatch(name + "b", pieces, rules));
  }
}

}  // namespace
}  // namespace plat
