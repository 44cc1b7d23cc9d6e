#include "foundation/text/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_root.h"

namespace {

TEST(NvIsValidFileName, Cases) {
  const std::string n256(256, 'n');
  const std::string n257(257, 'n');
  std::string u256;
  for (int i = 0; i < 256; ++i) u256 += "\xC3\xBC";  // 256 characters, 512 bytes
  const struct {
    const char* name;
    bool strict;
    bool valid;
  } cases[] = {
      {"aux.txt", true, false},
      {"a:b", true, false},
      {".profile", true, false},
      {"x*y", true, false},
      {"x*y", false, true},
      {"x?y", false, true},
      {"x?y", true, false},
      {"CONFIG", true, false},  // begins with CON
      {"config.sys", false, false},
      {"Con", true, true},      // neither all upper nor all lower case
      {"clock$", true, false},
      {"LPT3.x", true, false},
      {"LPT4", true, true},
      {"COM4", true, false},
      {"COM5", true, true},
      {"report.txt", true, true},
      {"a+b", false, false},
      {"a=b", false, false},
      {"a[1]", false, false},
      {"a,b", false, false},
      {"a\"b", false, false},
      {"a|b", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {n256.c_str(), true, true},
      {n257.c_str(), true, false},
      {u256.c_str(), true, true},
      {"", true, false},
      {nullptr, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NvIsValidFileName(c.name, c.strict), c.valid) << (c.name ? c.name : "(null)") << " " << c.strict;
  }
}

TEST(PathPieces, ExtensionAndName) {
  const struct {
    const char* path;
    const char* ext;   // null: none
    const char* name;  // null: null result
  } cases[] = {
      {"C:\\dir.x\\file", nullptr, "file"},
      {"a.b.c", "c", "a.b.c"},
      {"dir/a.", "", "a."},
      {"dir/", nullptr, ""},
      {"a/b\\c.txt", "txt", "c.txt"},
      {"a\\b/c", nullptr, "c"},
      {"plain", nullptr, "plain"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const char* ext = NvGetFileExtension(c.path);
    const char* name = NvGetFileName(c.path);
    if (c.ext == nullptr) {
      EXPECT_EQ(ext, nullptr) << c.path;
    } else {
      ASSERT_NE(ext, nullptr) << c.path;
      EXPECT_STREQ(ext, c.ext);
    }
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST(NvFileExists, PathsAndPatterns) {
  velmoran::test::TempRoot root;
  auto dir = root / "c/data";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "b.dat") << "12345";
  std::ofstream(dir / "a.dat") << "123";
  std::ofstream(dir / "README") << "1234567";
  std::ofstream(dir / ".hidden") << "12";
  const std::string d = dir.string();
  const struct {
    std::string path;
    int64_t size;
  } cases[] = {
      {d + "/b.dat", 5},
      {d + "/*.dat", 3},  // the first match in name order
      {d + "/B?DAT", 5},
      {d + "/?.DAT", 3},
      {d + "/readme.*", 7},  // ".*" also matches no extension
      {d + "/*.txt", -1},
      {d + "/.h*", 2},
      {d + "/sub", 0},
      {d + "/missing", -1},
      {"C:\\data\\b.dat", 5},  // mapped below the machine root
      {"C:\\data\\*.dat", 3},
      {d + "/nodir/*.dat", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(NvFileExists(c.path.c_str()), c.size) << c.path;
  EXPECT_EQ(NvFileExists(nullptr), -1);
  EXPECT_EQ(NvFileExists(""), -1);
}

}  // namespace
