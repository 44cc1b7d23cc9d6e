#include "foundation/text/pattern.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/trace/trace_capture.h"
#include "tests/support/temp_root.h"

namespace {

struct MatchCase {
  const char* name;
  const char* list;
  bool match;
};

class PatternTest : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
  velmoran::test::TraceCapture m_trace{m_root.path()};
};

TEST_F(PatternTest, PatternLists) {
  const char* kList = "*.EXE\n\ndata?.d*";
  const MatchCase cases[] = {
      {"C:\\dir\\Setup.exe", kList, true},
      {"data1.dat", kList, true},
      {"data.dat", kList, false},
      {"README", "readme", true},
      {"readme.txt", "readme", true},
      {"readme2.txt", "readme", false},
      {"/var/x/readme.TXT ", "  readme", true},  // trailing blank of the name, leading blanks of the list
      {"dir/sub/", "sub", true},                  // one trailing separator removed
      {"anything", "*", true},
      {"name.", "*.", true},
      {"name", "*.", false},
      {"a.txt", "b.txt\r\na.txt", true},
      {"a.txt", "  b.txt  \r\n\t A.TXT \t", true},
      {"x.doc", "   \n  ", false},
      {"x.doc", "", false},
      {nullptr, "*", false},
      {"x", nullptr, false},
      {"\xC3\x9C" "BER.txt", "\xC3\xBC" "ber.*", true},  // case folded beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NvMatchPattern(c.name, c.list), c.match) << (c.name ? c.name : "(null)") << " / "
                                                       << (c.list ? c.list : "(null)");
  }
}

TEST_F(PatternTest, EmptyEntriesAreTracedAndSkipped) {
  EXPECT_FALSE(NvMatchPattern("data.dat", "*.EXE\n\ndata?.d*"));
  EXPECT_EQ(m_trace.Count("EMPTY PATTERN !!!\n"), 1u);
  EXPECT_TRUE(NvMatchPattern("b.txt", "a.txt\r\nb.txt"));  // CR LF is one break
  EXPECT_EQ(m_trace.Count("EMPTY PATTERN !!!\n"), 1u);
}

TEST_F(PatternTest, LongNamesKeepTheirExtension) {
  std::string longName = "C:\\dir\\" + std::string(600, 'a') + ".exe";
  EXPECT_TRUE(NvMatchPattern(longName.c_str(), "*.exe"));
  EXPECT_TRUE(NvMatchPattern(longName.c_str(), "aaa*"));
  std::string longExt = std::string(600, 'a') + "." + std::string(40, 'e');
  EXPECT_FALSE(NvMatchPattern(longExt.c_str(), "*.e*"));  // only the first 520 characters stay
}

TEST_F(PatternTest, ExtensionLists) {
  const MatchCase cases[] = {
      {"a.EXE", "exe com .", true},
      {"makefile", "exe com .", true},
      {"a.bat", "exe com .", false},
      {"makefile", "exe com", false},
      {"makefile", " . exe", true},
      {"makefile", "exe .com", false},  // a dot inside a token is no lone dot
      {"dir.d/makefile", "exe .", true},
      {"a.tar.gz", "g?", true},
      {"a.TXT ", "txt", true},
      {"a.", "exe .", false},
      {"a.exe", "", false},
      {"a.exe", "   ", false},
      {nullptr, "exe", false},
      {"a.exe", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_file_with_extension(c.name, c.list), c.match) << (c.name ? c.name : "(null)") << " / "
                                                               << (c.list ? c.list : "(null)");
  }
  EXPECT_TRUE(is_file_with_extension("a.EXE", "exe"));
  std::string text = m_trace.Text();
  EXPECT_NE(text.find("PURE FILEEXT: exe\n"), std::string::npos);
  EXPECT_NE(text.find("success with 'exe'\n"), std::string::npos);
  EXPECT_NE(text.find("success with '.'\n"), std::string::npos);
}

TEST(NvWildcardMatch, SinglePatterns) {
  const struct {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},
      {"abc.txt", "abc", true},
      {"abcd", "abc", false},
      {"abc", "abc.txt", false},
      {"x", "*", true},
      {"x", "*.*", true},
      {"x.y.z", "*.*", true},
      {"axb", "a?b", true},
      {"a.b", "a?b", false},  // "?" never matches a dot
      {"ab", "a?b", false},
      {"abc.txt", "*.txt", true},
      {"abc.txt.bak", "*.txt", false},
      {"xabc", "abc*", false},  // first segment anchored at the start
      {"data1.dat", "data?.d*", true},
      {"a.b", "a.b*", true},
      {"\xC3\xBC.txt", "?.txt", true},  // one character, two bytes
      {"", "*", false},
      {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NvWildcardMatch(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;
}

TEST(NvWildcardMatch, AnchoredAtBothEndsWhateverTheNameHolds) {
  // Names on this system may hold "<" and ">": the first and last pieces of
  // a pattern still have to sit at the ends of the name.
  EXPECT_FALSE(NvWildcardMatch("x<a.txt", "a*.txt"));
  EXPECT_FALSE(NvWildcardMatch("a.b>c", "*.b"));
  EXPECT_TRUE(NvWildcardMatch("a<b>.txt", "a<*>.txt"));
}

}  // namespace
