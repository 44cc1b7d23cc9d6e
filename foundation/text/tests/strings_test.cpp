#include "foundation/text/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/text/crc32.h"

namespace {

TEST(TrimHelpers, RemoveWhiteSpace) {
  const struct {
    const char* in;
    const char* trim;
    const char* right;
    const char* left;
    const char* blanks;
    const char* spaceTab;
  } cases[] = {
      {"  a b \t\n", "a b", "  a b", "a b \t\n", "a b \t\n", "a b \t\n"},
      {" \ta\t ", "a", " \ta", "a\t ", "\ta\t", "a"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x", "x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80",
       "\xC2\xA0x\xE3\x80\x80"},  // U+00A0, U+3000
      {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9", "\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9"},
      {"   ", "", "", "", "", ""},
      {"", "", "", "", "", ""},
      {"x", "x", "x", "x", "x", "x"},
      {" two words ", "two words", " two words", "two words ", "two words", "two words"},
  };
  for (const auto& c : cases) {
    std::string a = c.in, b = c.in, d = c.in, l = c.in;
    EXPECT_EQ(Trim(a), c.trim) << c.in;
    EXPECT_EQ(TrimRight(b), c.right) << c.in;
    EXPECT_EQ(TrimLeft(l), c.left) << c.in;
    trim_blanks(d);
    EXPECT_EQ(d, c.blanks) << c.in;
    EXPECT_EQ(Trimmed(c.in, TrimSet::SpaceTab), c.spaceTab) << c.in;
  }
}

TEST(NvWcsStr, FindsFirstOccurrence) {
  const char* text = "abcabc";
  EXPECT_EQ(NvWcsStr(text, "ca"), text + 2);
  EXPECT_EQ(NvWcsStr(text, ""), text);
  EXPECT_EQ(NvWcsStr(text, "CA"), nullptr);
  EXPECT_EQ(NvWcsStr(text, "abcabcd"), nullptr);
  EXPECT_EQ(NvWcsStr(nullptr, "a"), nullptr);
  EXPECT_EQ(NvFirstChar("\xC3\xA9t\xC3\xA9"), U'\u00E9');
  EXPECT_EQ(NvFirstChar("x"), U'x');
  EXPECT_EQ(NvFirstChar(""), 0u);
}

TEST(NvReadLine, TakesNonEmptyLines) {
  std::string_view cursor = "  Abc\r\n\r\nD\xC3\x84" "F\nlast";
  std::string line;
  ASSERT_TRUE(NvReadLine(cursor, line, false));
  EXPECT_EQ(line, "  abc");
  ASSERT_TRUE(NvReadLine(cursor, line, false));
  EXPECT_EQ(line, "d\xC3\xA4" "f");
  ASSERT_TRUE(NvReadLine(cursor, line, true));
  EXPECT_EQ(line, "LAST");
  EXPECT_FALSE(NvReadLine(cursor, line, false));
  std::string_view empty = "\r\n\n";
  EXPECT_FALSE(NvReadLine(empty, line, false));
  EXPECT_TRUE(empty.empty());
}

TEST(NvUrlDecode, DecodesEscapes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2Fb%zz", "a/b%zz"},
      {"%41%4a%4A", "AJJ"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%C3%A9t%C3%A9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 bytes stay one character
      {"caf%E9", "caf\xC3\xA9"},                // a lone byte is that character
      {"a%00b", "a"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    NvUrlDecode(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(NvHexDigitValue, Digits) {
  const struct {
    char32_t c;
    bool ok;
    uint32_t value;
  } cases[] = {{'0', true, 0}, {'9', true, 9}, {'a', true, 10}, {'F', true, 15},
               {'g', false, 0}, {'G', false, 0}, {' ', false, 0}, {U'\uFF10', false, 0}};
  for (const auto& c : cases) {
    uint32_t v = 99;
    EXPECT_EQ(NvHexDigitValue(c.c, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(WideConversions, RoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, emoji
  std::u16string wide = NvAnsiToWideAlloc(text);
  EXPECT_EQ(wide, u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(NvWideToAnsiAlloc(wide), text);
  EXPECT_EQ(NvWideToAnsiAlloc(u"\xD800"), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_TRUE(NvAnsiToWideAlloc("").empty());
}

TEST(NvCrc32Update, CheckValues) {
  const char* digits = "123456789";
  EXPECT_EQ(NvCrc32Update(digits, 9, 0), 0x89A1897Fu);
  EXPECT_EQ(NvCrc32Update(digits, 9, 0xFFFFFFFFu), 0x0376E6E7u);  // CRC-32/MPEG-2
  uint32_t running = NvCrc32Update(digits, 4, 0);
  EXPECT_EQ(NvCrc32Update(digits + 4, 5, running), 0x89A1897Fu);
  EXPECT_EQ(NvCrc32Update(nullptr, 0, 0x1234u), 0x1234u);
}

}  // namespace
