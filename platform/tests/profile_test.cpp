#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_root.h"

namespace plat::ini {
namespace {

TEST(Profile, ReadsTheWayTheProfileCallsDo) {
  velmoran::test::TempRoot root;
  std::string path = (root / "setup.ini").string();
  velmoran::test::WriteFileBytes(path,
                                 "; comment\r\n"
                                 "[Norvane common]\r\n"
                                 "  ProductInformationIni = C:\\Setup\\product.ini  \r\n"
                                 "SetupMediaPath=\"C:\\Media\"\n"
                                 "SetupLanguage=\n"
                                 "no equals sign\n"
                                 "Dup=first\n"
                                 "dup=second\n"
                                 "[plugin.dll]\n"
                                 "InstallMode=0x10\n"
                                 "Debug=-7days\n"
                                 "[NORVANE COMMON]\n"
                                 "Late=1\n");
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"norvane common", "productinformationini", "C:\\Setup\\product.ini"},
      {"Norvane common", "SetupMediaPath", "C:\\Media"},
      {"Norvane common", "SetupLanguage", ""},
      {"Norvane common", "Dup", "first"},
      {"Norvane common", "Late", "1"},
      {"Norvane common", "Missing", "(default)"},
      {"Nowhere", "Key", "(default)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetString(path, c.section, c.key, "(default)"), c.value) << c.key;
  EXPECT_EQ(GetInt(path, "PLUGIN.DLL", "InstallMode", 1), 0) << "decimal digits only";
  EXPECT_EQ(GetInt(path, "plugin.dll", "Debug", 0), -7);
  EXPECT_EQ(GetInt(path, "plugin.dll", "RebootNeeded", 1), 1);
  EXPECT_EQ(GetString(path + ".missing", "a", "b", "d"), "d");
}

TEST(Profile, WritingKeepsTheRestAndLineEndsCannotInjectKeys) {
  velmoran::test::TempRoot root;
  std::string path = (root / "product.ini").string();
  velmoran::test::WriteFileBytes(path, "[General]\nSuiteName=Suite\n");
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(WriteString(path, "Product", "TargetDirectory", "Quarantine"));
  ASSERT_TRUE(WriteString(path, "general", "SuiteName", "New\nInjected=1"));
  EXPECT_EQ(GetString(path, "General", "SuiteName"), "New Injected=1");
  EXPECT_EQ(GetString(path, "General", "Injected", "none"), "none");
  EXPECT_EQ(GetString(path, "Product", "TargetDirectory"), "Quarantine");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file keeps its mode";
  velmoran::test::WriteFileBytes(path, std::string(kMaxProfileBytes + 1, 'x'));
  Profile p;
  EXPECT_FALSE(ReadProfile(path, p)) << "too large";
  EXPECT_FALSE(WriteString(path, "a", "b", "c")) << "an unreadable file is not replaced";
}

// Look-ups go through the name indexes: they must agree with the vectors
// after a parse (a section given twice, keys in other letter cases) and
// after changes.
TEST(Profile, IndexedLookUpsFollowParsingAndChanges) {
  Profile p = ParseProfile("[A]\nk=1\nK=2\n[b]\nx=3\n[a]\nlate=4\nk=5\n[B]\n");
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[0].entries.size(), 2u);
  struct Case {
    const char* section;
    const char* key;
    const char* value;  // null: missing
  } cases[] = {{"a", "K", "1"}, {"A", "LATE", "4"}, {"B", "X", "3"}, {"b", "k", nullptr}, {"c", "k", nullptr},
               {"", "", nullptr}};
  for (const auto& c : cases) {
    const std::string* v = p.Value(c.section, c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr) << c.section << "/" << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.section << "/" << c.key;
      EXPECT_EQ(*v, c.value) << c.section << "/" << c.key;
    }
  }
  p.Set("A", "LATE", "changed");
  p.Set("b", "new", "n");
  p.Set("Third", "t", "3");
  p.Set("THIRD", "u", "4");
  EXPECT_EQ(p.Text(), "[A]\nk=1\nlate=changed\n[b]\nx=3\nnew=n\n[Third]\nt=3\nu=4\n");
  const Profile again = ParseProfile(p.Text());
  for (const auto& s : p.sections)
    for (const auto& e : s.entries) {
      const std::string* v = again.Value(s.name, e.first);
      ASSERT_NE(v, nullptr) << s.name << "/" << e.first;
      EXPECT_EQ(*v, e.second);
    }
}

}  // namespace
}  // namespace plat::ini
