#include "scan-server/scan/file_helpers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

TEST(Wildcard, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"a.exe", "*.EXE", true},     {"README", "*.EXE", false},   {"a.exe.txt", "*.EXE", false},
      {"README", "*.*", true},      {"a.b", "*.*", true},         {"abc", "*.", true},
      {"", "", true},               {"", "*", false},             {"a", "", false},
      {"doc", "DO?", true},         {"do", "DO?", false},         {"xls", "XL?", true},
      {"abc", "a*c", true},         {"abd", "a*c", false},        {"ab", "ab*", true},
      {"photo.jpeg", "*.jp*", true}, {"x.tar.gz", "*.gz", true},  {"a", "?", true},
      // A "**" takes whatever follows; a "*." whose dot finds nothing passes
      // on to a following "*".
      {"x", "**b", true},           {"abc", "a**z", true},        {"a.b", "*.*x", true},
      {"a.b", "*.x", false},        {"a", "*?", true},            {"", "*?", false},
  };
  for (const auto& c : cases) EXPECT_EQ(match_wildcard(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
}

TEST(Wildcard, ManyStarsTakeNoLongerThanNameTimesPattern) {
  // Forty "a" against "*a" fifteen times and a "b": a backtracking matcher
  // tries on the order of C(40, 15) ways; so does a name of 4096 characters
  // against 255 stars with a character between each pair.
  const std::string name(40, 'a');
  std::string pieces;
  for (int i = 0; i < 15; ++i) pieces += "*a";
  pieces += "b";
  EXPECT_FALSE(match_wildcard(name.c_str(), pieces.c_str()));
  EXPECT_FALSE(match_mask_list(name.c_str(), pieces.c_str()));
  EXPECT_TRUE(match_wildcard((name + "b").c_str(), pieces.c_str()));

  const std::string longName(4096, 'x');
  const std::string stars(255, '*');
  EXPECT_TRUE(match_wildcard(longName.c_str(), stars.c_str()));
  EXPECT_TRUE(match_mask_list(longName.c_str(), stars.c_str()));
  std::string starred;
  for (int i = 0; i < 127; ++i) starred += "*x";
  starred += "y";
  EXPECT_FALSE(match_wildcard(longName.c_str(), starred.c_str()));
  EXPECT_TRUE(match_wildcard((longName + "Y").c_str(), starred.c_str()));
  EXPECT_FALSE(match_extension_list(("a." + longName).c_str(), starred.c_str()));
}

TEST(Wildcard, MaskAndExtensionLists) {
  EXPECT_TRUE(match_mask_list("report.doc", "*.xls\r\n*.DOC\n"));
  EXPECT_FALSE(match_mask_list("report.doc", "*.xls\n*.ppt"));
  EXPECT_FALSE(match_mask_list("", "*"));
  EXPECT_FALSE(match_mask_list("a", ""));

  EXPECT_TRUE(match_extension_list("dir.d/README", "EXE ."));
  EXPECT_FALSE(match_extension_list("dir.d/README", "EXE COM"));
  EXPECT_TRUE(match_extension_list("a.bin", "EXE  *"));
  EXPECT_TRUE(match_extension_list("a.Xl5", "DOC XL?"));
  EXPECT_FALSE(match_extension_list("a.exe", ""));

  std::string out = "unchanged";
  make_wildcard_list("", out);
  EXPECT_EQ(out, "unchanged");
  make_wildcard_list(".   EXE  DO?", out);
  EXPECT_EQ(out, "*.\n*.EXE\n*.DO?");
}

TEST(FileNames, ExtensionSizeAndWorkFiles) {
  EXPECT_STREQ(get_file_extension("a.b/c.tar.gz"), "gz");
  EXPECT_EQ(get_file_extension("dir.x\\name"), nullptr);
  EXPECT_STREQ(get_file_extension("name."), "");

  velmoran::test::TempRoot root;
  std::string dir = root.path().string();
  EXPECT_EQ(get_file_size((dir + "/missing").c_str()), -1);
  { std::ofstream(dir + "/f") << "12345"; }
  EXPECT_EQ(get_file_size((dir + "/f").c_str()), 5);

  EXPECT_EQ(make_work_file_name((dir + "/nope").c_str(), "p", "x"), "");
  std::string a = make_work_file_name(dir.c_str(), nullptr, "a:b");
  std::string b = make_work_file_name((dir + "/").c_str(), "pre", nullptr);
  EXPECT_EQ(a.rfind(dir + "/tmp", 0), 0u);
  EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
  EXPECT_EQ(b.rfind(dir + "/pre", 0), 0u);
  EXPECT_EQ(b.find("//"), std::string::npos);
  EXPECT_NE(a.substr(dir.size() + 4), b.substr(dir.size() + 4));

  char buf[8] = "abc";
  append_backslash(buf, sizeof(buf));
  EXPECT_STREQ(buf, "abc/");
  append_backslash(buf, sizeof(buf));
  EXPECT_STREQ(buf, "abc/");
  char full[4] = "abc";
  append_backslash(full, sizeof(full));
  EXPECT_STREQ(full, "abc");
}

TEST(FileNames, Trim) {
  char t[] = " \t x y \r\n";
  EXPECT_STREQ(trim_string(t), "x y");
  std::string s = "   ";
  EXPECT_EQ(trim_string(s), "");
}

}  // namespace
}  // namespace nvavsd
