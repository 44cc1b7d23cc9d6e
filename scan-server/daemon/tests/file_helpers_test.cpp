#include "scan-server/daemon/file_helpers.h"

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
  };
  for (const auto& c : cases) EXPECT_EQ(match_wildcard(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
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

TEST(DateText, Table) {
  struct Case {
    const char* text;
    int order;
    int rc, y, m, d;
  } cases[] = {
      {"2024-03-15", kYearMonthDay, 0, 2024, 3, 15},
      {"15.03.07", kDayMonthYear, 0, 2007, 3, 15},
      {"15.03.85", kDayMonthYear, 0, 1985, 3, 15},
      {"Mar 5, 2010", kMonthDayYear, 0, 2010, 3, 5},
      {"september/30/2001", kMonthDayYear, 0, 2001, 9, 30},
      {"2024-02-29", kYearMonthDay, 0, 2024, 2, 29},
      {"2023-02-29", kYearMonthDay, -1, 0, 0, 0},
      {"1900-02-29", kYearMonthDay, -1, 0, 0, 0},
      {"2000-02-29", kYearMonthDay, 0, 2000, 2, 29},
      {"2024-13-01", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04-31", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04", kYearMonthDay, -1, 0, 0, 0},
      {"2024-04-01-02", kYearMonthDay, -1, 0, 0, 0},
      {"Foo 1 2020", kMonthDayYear, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int y = 0, m = 0, d = 0;
    EXPECT_EQ(parse_date_text(c.text, &y, &m, &d, c.order), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(y, c.y) << c.text;
      EXPECT_EQ(m, c.m) << c.text;
      EXPECT_EQ(d, c.d) << c.text;
    }
  }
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
