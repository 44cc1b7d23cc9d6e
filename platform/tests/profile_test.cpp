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

}  // namespace
}  // namespace plat::ini
