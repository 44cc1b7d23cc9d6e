#include <gtest/gtest.h>

#include <fstream>

#include "platform/modules/elf_section.h"
#include "platform/modules/tests/elf_image.h"
#include "platform/modules/version_record.h"
#include "tests/support/temp_root.h"

using plat::mod::MemorySource;
using plat::mod::ReadElfSection;
using plat::mod::ReadVersionRecord;
using plat::mod::VersionRecord;

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(VersionRecordFile, BuiltRecordCarriesEveryEntryUnderItsTranslation) {
  auto rec = ReadVersionRecord(VM_VERSIONED_LIB);
  ASSERT_TRUE(rec.has_value());
  uint16_t lang = 0, cp = 0;
  ASSERT_TRUE(rec->FirstTranslation(lang, cp));
  EXPECT_EQ(lang, 0x0407);
  EXPECT_EQ(cp, 0x04E4);
  const std::string prefix = "\\StringFileInfo\\040704E4\\";
  struct { const char* name; const char* value; } expected[] = {
      {"FileDescription", "Test library \"quoted\" \\ back $<slash> 100%"},
      {"ProductName", "Velmoran"},
      {"CompanyName", "Quillet"},
      {"Comments", "Built for the module tests"},
      {"InternalName", "vm_modtest_versioned"},
      {"OriginalFilename", "libvm_modtest_versioned.so"},
      {"LegalCopyright", "(c) Quillet"},
  };
  for (auto& e : expected) {
    const std::string* v = rec->Query(prefix + e.name);
    ASSERT_NE(v, nullptr) << e.name;
    EXPECT_EQ(*v, e.value) << e.name;
  }
  ASSERT_NE(rec->Query(prefix + "FileVersion"), nullptr);
  EXPECT_FALSE(rec->Query(prefix + "FileVersion")->empty());
  EXPECT_EQ(rec->Query(prefix + "LegalTrademarks"), nullptr);
  // Query paths ignore case.
  EXPECT_NE(rec->Query("\\stringfileinfo\\040704e4\\productname"), nullptr);
}

TEST(VersionRecordFile, FilesWithoutRecordGiveNothing) {
  velmoran::test::TempRoot root;
  WriteAll(root / "text.txt", {'h', 'e', 'l', 'l', 'o'});
  WriteAll(root / "empty", {});
  for (std::string path : {std::string(VM_PLAIN_LIB), (root / "text.txt").string(), (root / "empty").string(),
                           (root / "missing").string(), root.path().string()}) {
    EXPECT_FALSE(ReadVersionRecord(path).has_value()) << path;
  }
}

TEST(VersionRecordFile, TruncatedBinaryNeverReadsPastItsEnd) {
  auto full = ReadAll(VM_VERSIONED_LIB);
  ASSERT_GT(full.size(), 1000u);
  MemorySource whole(full.data(), full.size());
  ASSERT_TRUE(ReadElfSection(whole, ".velmoran_version", 65536).has_value());
  for (size_t cut : {size_t{0}, size_t{15}, size_t{63}, full.size() / 3, full.size() / 2, full.size() - 1}) {
    std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    MemorySource src(part.data(), part.size());
    EXPECT_FALSE(ReadElfSection(src, ".velmoran_version", 65536).has_value()) << cut;
  }
}

TEST(ElfSection, ReadsBothClassesAndByteOrders) {
  for (bool is64 : {false, true}) {
    for (bool be : {false, true}) {
      auto img = vmtest::MakeElf(is64, be, {{".text", "abc"}, {".velmoran_version", "velmoran-version 1\nX=1"}});
      MemorySource src(img.data(), img.size());
      auto s = ReadElfSection(src, ".velmoran_version", 1024);
      ASSERT_TRUE(s.has_value()) << is64 << be;
      EXPECT_EQ(*s, "velmoran-version 1\nX=1");
      EXPECT_FALSE(ReadElfSection(src, ".velmoran", 1024).has_value());
      // A section above the caller's bound is refused.
      EXPECT_FALSE(ReadElfSection(src, ".velmoran_version", 4).has_value());
    }
  }
}

TEST(ElfSection, BrokenHeadersAreRefused) {
  auto good = vmtest::MakeElf(true, false, {{".velmoran_version", "velmoran-version 1\n"}});
  struct Case { const char* what; size_t at; uint64_t value; size_t width; } cases[] = {
      {"bad magic", 1, 'X', 1},
      {"bad class", 4, 9, 1},
      {"bad byte order", 5, 0, 1},
      {"section table past the end", 0x28, 0xFFFFFFFFFFFFFF00ull, 8},
      {"short section entries", 0x3A, 16, 2},
      {"name table index out of range", 0x3E, 7, 2},
  };
  for (auto& c : cases) {
    auto img = good;
    vmtest::Put(img, c.at, c.value, c.width, false);
    MemorySource src(img.data(), img.size());
    EXPECT_FALSE(ReadElfSection(src, ".velmoran_version", 1024).has_value()) << c.what;
  }
}

TEST(VersionRecordText, ParsesKeysValuesAndTranslation) {
  using namespace std::literals;
  auto rec = VersionRecord::Parse(
      "velmoran-version 1\n\\VarFileInfo\\Translation=040904B0 040704E4\nA=1\nnoequals\n=empty\nA=2\nB=x=y\n\0C=3"sv);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->Query("a"), "1");
  EXPECT_EQ(*rec->Query("B"), "x=y");
  EXPECT_EQ(rec->Query("C"), nullptr);
  uint16_t lang = 0, cp = 0;
  ASSERT_TRUE(rec->FirstTranslation(lang, cp));
  EXPECT_EQ(lang, 0x0409);
  EXPECT_EQ(cp, 0x04B0);

  EXPECT_FALSE(VersionRecord::Parse("velmoran-version 2\nA=1").has_value());
  EXPECT_FALSE(VersionRecord::Parse("").has_value());
  for (const char* bad : {"", "0409", "0409XXXX", "040904B0X"}) {
    auto r = VersionRecord::Parse(std::string("velmoran-version 1\n\\VarFileInfo\\Translation=") + bad);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->FirstTranslation(lang, cp)) << bad;
  }
}

}  // namespace
