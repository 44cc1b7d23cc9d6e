#include "standins/language/nvld.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "standins/language/catalogue.h"
#include "tests/support/temp_root.h"

namespace {

using nvld::Catalogue;
using nvld::ParseCatalogue;

struct LineCase {
  const char* input;
  size_t accepted;
  size_t rejected;
};

TEST(CatalogueParser, AcceptsAndRejectsLines) {
  const LineCase cases[] = {
      {"1001\tNone\n", 1, 0},
      {"1001\tNone", 1, 0},                   // no final line feed
      {"1001\tNone\r\n", 1, 0},               // CR LF
      {"\xEF\xBB\xBF" "1001\tNone\n", 1, 0},  // byte-order mark
      {"# comment\n\n1001\tx\n", 1, 0},
      {"65535\tmax id\n", 1, 0},
      {"65536\tid too large\n", 0, 1},
      {"-1\tnegative\n", 0, 1},
      {"10a\tnot a number\n", 0, 1},
      {"\tno id\n", 0, 1},
      {"1001 no tab\n", 0, 1},
      {"1001\tbad \\q escape\n", 0, 1},
      {"1001\ttrailing backslash\\\n", 0, 1},
      {"1001\tbad utf8 \xC3\x28\n", 0, 1},
      {"1001\toverlong \xC0\xAF\n", 0, 1},
      {"1001\tsurrogate \xED\xA0\x80\n", 0, 1},
      {"oid:1.100.50.20\tQuarantineStoragePath\n", 1, 0},
      {"oid:1..2\tdouble dot\n", 0, 1},
      {"oid:.1\tleading dot\n", 0, 1},
      {"oid:1.\ttrailing dot\n", 0, 1},
      {"oid:1.a\tletter\n", 0, 1},
      {"oid:1.2\t\n", 0, 1},  // empty display name
      {"oid:\tempty oid\n", 0, 1},
  };
  for (const auto& c : cases) {
    Catalogue cat;
    auto stats = ParseCatalogue(c.input, cat);
    EXPECT_EQ(stats.accepted, c.accepted) << c.input;
    EXPECT_EQ(stats.rejected, c.rejected) << c.input;
  }
}

TEST(CatalogueParser, EscapesAndReplacement) {
  Catalogue cat;
  ParseCatalogue("7\ta\\tb\\nc\\\\d\\re\n7\treplaced\\t\n8\tkeep\toriginal tab\n", cat);
  ASSERT_EQ(cat.strings.size(), 2u);
  EXPECT_EQ(cat.strings[7], "replaced\t");
  EXPECT_EQ(cat.strings[8], "keep\toriginal tab");
  Catalogue esc;
  ParseCatalogue("1\ta\\tb\\nc\\\\d\\re\n", esc);
  EXPECT_EQ(esc.strings[1], "a\tb\nc\\d\re");
}

TEST(CatalogueParser, LimitsHold) {
  Catalogue cat;
  std::string longText = "1\t" + std::string(nvld::kMaxTextBytes, 'x') + "\n";
  std::string tooLong = "2\t" + std::string(nvld::kMaxTextBytes + 1, 'x') + "\n";
  std::string longOid = "oid:" + std::string(nvld::kMaxOidBytes + 1, '1') + "\tn\n";
  auto stats = ParseCatalogue(longText + tooLong + longOid, cat);
  EXPECT_EQ(stats.accepted, 1u);
  EXPECT_EQ(stats.rejected, 2u);

  std::string many;
  for (size_t i = 0; i < nvld::kMaxEntries + 10; ++i) many += "oid:" + std::to_string(i) + "\tn\n";
  Catalogue big;
  stats = ParseCatalogue(many, big);
  EXPECT_EQ(big.oidNames.size(), nvld::kMaxEntries);
  EXPECT_EQ(stats.rejected, 10u);

  std::string huge(nvld::kMaxFileBytes + 100, '#');
  Catalogue h;
  EXPECT_TRUE(ParseCatalogue(huge, h).truncated);
}

class LanguageTest : public ::testing::Test {
 protected:
  void WriteCatalogue(const std::string& file, const std::string& text) {
    auto dir = nvld::CatalogueDir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file, std::ios::binary) << text;
  }
  std::string Text(NVLD_HANDLE h, uint32_t id) {
    char buf[256];
    if (NVLD_GetStringResource(h, id, buf, sizeof buf) != NVLD_OK) return "<missing>";
    return buf;
  }
  velmoran::test::TempRoot m_root;
};

TEST_F(LanguageTest, BuiltinEnglishTextsOfTheMailProduct) {
  NVLD_HANDLE h = 0;
  ASSERT_EQ(NVLD_RegisterLanguageHandle(nvld::kMailProductCatalogue, "eng", &h), NVLD_OK);
  ASSERT_NE(h, 0u);
  for (uint32_t id : {1001u, 1002u, 1003u, 1004u, 1005u, 1006u, 1007u, 1008u, 1009u, 1010u, 1011u, 1013u, 1014u,
                      1015u, 1016u, 1017u, 1018u, 1110u, 1111u, 1112u, 1113u, 1114u}) {
    uint32_t len = 0;
    EXPECT_EQ(NVLD_GetStringResourceLength(h, id, &len), NVLD_OK) << id;
    EXPECT_GT(len, 0u) << id;
  }
  uint32_t len = 0;
  EXPECT_EQ(NVLD_GetStringResourceLength(h, 1012, &len), NVLD_E_STRING_NOT_FOUND);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Text(h, 1004), "Unknown sender");
  EXPECT_EQ(NVLD_UnregisterLanguageHandle(h), NVLD_OK);
  EXPECT_EQ(NVLD_UnregisterLanguageHandle(h), NVLD_E_INVALID_HANDLE);
  EXPECT_EQ(NVLD_GetStringResourceLength(h, 1004, &len), NVLD_E_INVALID_HANDLE);
}

TEST_F(LanguageTest, CatalogueFileOverridesAndAddsLanguages) {
  WriteCatalogue(std::string(nvld::kMailProductCatalogue) + ".eng.txt",
                 "1004\tNo sender\noid:1.100.50.20\tStore path\n");
  WriteCatalogue("vltsetup.deu.txt", "1\tHallo \xC3\xBC\n");
  NVLD_HANDLE h = 0;
  ASSERT_EQ(NVLD_RegisterLanguageHandle(nvld::kMailProductCatalogue, "ENG", &h), NVLD_OK);
  EXPECT_EQ(Text(h, 1004), "No sender");
  EXPECT_EQ(Text(h, 1005), "Unknown recipients");  // built-in stays
  NVLD_HANDLE s = 0;
  ASSERT_EQ(NVLD_RegisterLanguageHandleByName("VLTSETUP", "deu", &s), NVLD_OK);
  EXPECT_EQ(Text(s, 1), "Hallo \xC3\xBC");
  EXPECT_NE(NVLD_GetModuleHandle(s), nullptr);
  EXPECT_EQ(NVLD_GetModuleHandle(s + 1000), nullptr);

  // The file's OID name comes before the built-in one of the same key.
  NVLD_MODULE m = NVLD_GetModuleHandle(h);
  const nvld::Resource* r = nvld::FindResource(m, nvld::kMailProductCatalogue, nvld::RT_RCDATA);
  ASSERT_NE(r, nullptr);
  const char* data = static_cast<const char*>(nvld::LockResource(nvld::LoadResource(m, r)));
  uint32_t size = nvld::SizeofResource(m, r);
  ASSERT_GT(size, 0u);
  EXPECT_STREQ(data, "1.100.50.20");
  EXPECT_STREQ(data + std::strlen(data) + 1, "Store path");
  EXPECT_EQ(data[size - 1], '\0');
  NVLD_UnregisterLanguageHandle(h);
  NVLD_UnregisterLanguageHandle(s);
}

TEST_F(LanguageTest, RegistrationFailures) {
  NVLD_HANDLE h = 77;
  const struct {
    const char* name;
    const char* lang;
    int32_t status;
  } cases[] = {
      {nvld::kMailProductCatalogue, "fra", NVLD_E_LANGUAGE_NOT_FOUND},
      {"NOSUCHMODULE", "eng", NVLD_E_LANGUAGE_NOT_FOUND},
      {"../etc/passwd", "eng", NVLD_E_INVALID_PARAMETER},
      {"a/b", "eng", NVLD_E_INVALID_PARAMETER},
      {".hidden", "eng", NVLD_E_INVALID_PARAMETER},
      {"", "eng", NVLD_E_INVALID_PARAMETER},
      {nullptr, "eng", NVLD_E_INVALID_PARAMETER},
      {nvld::kMailProductCatalogue, "e.g", NVLD_E_INVALID_PARAMETER},
      {nvld::kMailProductCatalogue, "", NVLD_E_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NVLD_RegisterLanguageHandle(c.name, c.lang, &h), c.status) << (c.name ? c.name : "(null)");
    EXPECT_EQ(h, 0u);
  }
  EXPECT_EQ(NVLD_RegisterLanguageHandle(nvld::kMailProductCatalogue, "eng", nullptr), NVLD_E_INVALID_PARAMETER);
}

TEST_F(LanguageTest, StringCopyIsCutAtCharacterBoundary) {
  WriteCatalogue("m.eng.txt", "5\tab\xC3\xA9z\n");
  NVLD_HANDLE h = 0;
  ASSERT_EQ(NVLD_RegisterLanguageHandleByName("m", "eng", &h), NVLD_OK);
  uint32_t len = 0;
  ASSERT_EQ(NVLD_GetStringResourceLength(h, 5, &len), NVLD_OK);
  EXPECT_EQ(len, 5u);
  const struct {
    uint32_t size;
    const char* expect;
  } cases[] = {{1, ""}, {3, "ab"}, {4, "ab"}, {5, "ab\xC3\xA9"}, {6, "ab\xC3\xA9z"}, {64, "ab\xC3\xA9z"}};
  for (const auto& c : cases) {
    char buf[64];
    std::memset(buf, 'X', sizeof buf);
    ASSERT_EQ(NVLD_GetStringResource(h, 5, buf, c.size), NVLD_OK);
    EXPECT_STREQ(buf, c.expect) << c.size;
  }
  char one[1];
  EXPECT_EQ(NVLD_GetStringResource(h, 5, one, 0), NVLD_E_INVALID_PARAMETER);
  EXPECT_EQ(NVLD_GetStringResource(h, 5, nullptr, 5), NVLD_E_INVALID_PARAMETER);
  NVLD_UnregisterLanguageHandle(h);
}

TEST_F(LanguageTest, ResourceLookupFailuresSetLastError) {
  WriteCatalogue("plain.eng.txt", "1\tx\n");
  NVLD_HANDLE h = 0;
  ASSERT_EQ(NVLD_RegisterLanguageHandleByName("plain", "eng", &h), NVLD_OK);
  NVLD_MODULE m = NVLD_GetModuleHandle(h);
  EXPECT_EQ(nvld::FindResource(m, "plain", nvld::RT_RCDATA), nullptr);  // no OID names
  EXPECT_EQ(nvld::GetLastError(), nvld::ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(nvld::FindResource(m, "plain", 6), nullptr);
  EXPECT_EQ(nvld::GetLastError(), nvld::ERROR_RESOURCE_TYPE_NOT_FOUND);
  EXPECT_EQ(nvld::FindResource(nullptr, "plain", nvld::RT_RCDATA), nullptr);
  EXPECT_EQ(nvld::GetLastError(), nvld::ERROR_INVALID_HANDLE);
  NVLD_UnregisterLanguageHandle(h);
}

}  // namespace
