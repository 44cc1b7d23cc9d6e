#include "platform/paths.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/temp_root.h"

TEST(PathsTest, MapsWindowsStyleNamesBelowTheRoot) {
  velmoran::test::TempRoot root;
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"C:\\Program Files\\X\\y.log", (root.path() / "c/Program Files/X/y.log").string()},
      {"\\\\host\\share\\dir", (root.path() / "unc/host/share/dir").string()},
      {"D:/a/../b", (root.path() / "d/a/b").string()},
      {"/tmp/x", "/tmp/x"},
      {"rel\\name.txt", "rel/name.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::MapPath(c.in).string(), c.want) << c.in;
  EXPECT_EQ(plat::BaseName("a\\b/c.txt"), "c.txt");
  EXPECT_EQ(plat::BaseName("plain"), "plain");
}

TEST(PathsTest, ExpandsSetVariablesAndKeepsTheOthers) {
  setenv("VELMORAN_PATHS_A", "C:\\Program Files", 1);
  unsetenv("VELMORAN_PATHS_UNSET");
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"%VELMORAN_PATHS_A%\\x", "C:\\Program Files\\x"},
      {"%VELMORAN_PATHS_UNSET%\\x", "%VELMORAN_PATHS_UNSET%\\x"},
      {"50%%VELMORAN_PATHS_A%", "50%C:\\Program Files"},
      {"%%", "%%"},
      {"open %VELMORAN_PATHS_A", "open %VELMORAN_PATHS_A"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::ExpandEnvironmentStrings(c.in), c.want) << c.in;
  unsetenv("VELMORAN_PATHS_A");
}

TEST(TextTest, Utf16RoundTripAndBadInput) {
  const std::string s = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80";
  EXPECT_EQ(plat::Utf16ToUtf8(plat::Utf8ToUtf16(s)), s);
  auto bytes = plat::Utf8ToUtf16LeBytes("ab", true);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
  // Odd length and invalid UTF-8 never fail.
  const uint8_t odd[] = {'a', 0, 'b'};
  EXPECT_EQ(plat::Utf16LeBytesToUtf8(odd, sizeof odd), "a");
  EXPECT_EQ(plat::Utf16ToUtf8(plat::Utf8ToUtf16("\xFF")), "\xEF\xBF\xBD");
  EXPECT_TRUE(plat::IEquals("SOFTWARE\\Quillet", "software\\quillet"));
}
