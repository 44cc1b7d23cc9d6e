#include "foundation/text/lang.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/policy/product_oids.h"
#include "standins/language/nvld.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace {

constexpr const auto& kProduct = velmoran::oid::kProductArea;

class LangSupport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initLangSupport()); }
  void TearDown() override { termLangSupport(); }

  void WriteCatalogue(const std::string& file, const std::string& text) {
    auto dir = nvld::CatalogueDir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file, std::ios::binary) << text;
  }
  std::string Text(uint32_t id) {
    uint32_t len = NvLangGetStringLength(id);
    std::string buf(len + 1, '\0');
    if (!NvLangGetString(id, buf.data(), static_cast<int>(len + 1))) return "<failed>";
    buf.resize(len);
    return buf;
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::TraceCapture m_trace{m_root.path()};
};

TEST_F(LangSupport, EmptyOrMissingLanguageRegistersEnglish) {
  for (const char* lang : {"", static_cast<const char*>(nullptr), "eng"}) {
    ASSERT_TRUE(setUserLanguage(kProduct, lang));
    EXPECT_EQ(Text(1004), "Unknown sender");
    EXPECT_NE(NvLangGetModuleHandle(), nullptr);
  }
  EXPECT_FALSE(setUserLanguage(nullptr, "eng"));
}

TEST_F(LangSupport, FailedRegistrationLeavesNoHandle) {
  ASSERT_TRUE(setUserLanguage(kProduct, "eng"));
  EXPECT_FALSE(setUserLanguage(kProduct, "fra"));
  EXPECT_EQ(m_trace.Count("Failed register language handle. Error: 2\n"), 1u);
  EXPECT_EQ(NvLangGetModuleHandle(), nullptr);
  EXPECT_EQ(NvLangGetStringLength(1004), 0u);
  char buf[16];
  EXPECT_FALSE(NvLangGetString(1004, buf, sizeof buf));
}

TEST_F(LangSupport, StringCalls) {
  ASSERT_TRUE(setUserLanguage(kProduct, "eng"));
  EXPECT_EQ(NvLangGetStringLength(1012), 0u);
  EXPECT_EQ(m_trace.Count("Failed getting the string length. Error: 4\n"), 1u);
  char buf[8];
  EXPECT_FALSE(NvLangGetString(1004, nullptr, 8));
  EXPECT_FALSE(NvLangGetString(1004, buf, 0));
  EXPECT_FALSE(NvLangGetString(1012, buf, sizeof buf));
  ASSERT_TRUE(NvLangGetString(1004, buf, sizeof buf));
  EXPECT_STREQ(buf, "Unknown");  // cut to the buffer
}

TEST_F(LangSupport, ByNameUsesTheModuleCatalogue) {
  WriteCatalogue("vltsetup.eng.txt", "1\tSet-up\n");
  ASSERT_TRUE(setUserLanguageByName("VLTSETUP", ""));
  EXPECT_EQ(Text(1), "Set-up");
  EXPECT_FALSE(setUserLanguageByName("NOSUCH", "eng"));
  EXPECT_EQ(NvLangGetModuleHandle(), nullptr);
}

TEST_F(LangSupport, OidNames) {
  EXPECT_FALSE(loadOIDNamesTable());  // no handle yet
  WriteCatalogue("1.3.6.1.4.1.6047.20.eng.txt",
                 "oid:1.1.2.30\tThirty\noid:1.1.2.3\tThree\noid:1.1.2.4\tFour\n");
  ASSERT_TRUE(setUserLanguage(kProduct, "eng"));
  EXPECT_EQ(NvOidToName("1.3.6.1.4.1.6047.20.1.1.2.4"), nullptr);  // table not loaded yet
  ASSERT_TRUE(loadOIDNamesTable());
  const struct {
    const char* oid;
    const char* name;
  } cases[] = {
      {"1.3.6.1.4.1.6047.20.1.1.2.4", "Four"},
      {"1.3.6.1.4.1.6047.20.1.1.2.3", "Thirty"},  // first key that begins with it
      {"1.3.6.1.4.1.6047.20.1.1.2.5", nullptr},
      {"1.3.6.1.4.1.6047.20.1.1.2.4.1", nullptr},  // longer than every key
      {"1.3.6.1.4.1.6047.18.1.1.2.4", nullptr},    // other subtree
      {"1.3.6.1.4.1.6047.200.1", nullptr},         // not a subtree of .20
      {velmoran::oid::kProductArea, nullptr},
      {velmoran::oid::kQuarantineStoragePath, "QuarantineStoragePath"},  // built-in names follow
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const char* name = NvOidToName(c.oid);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.oid;
    } else {
      ASSERT_NE(name, nullptr) << c.oid;
      EXPECT_STREQ(name, c.name);
    }
  }
  termLangSupport();
  EXPECT_EQ(NvOidToName("1.3.6.1.4.1.6047.20.1.1.2.4"), nullptr);
}

TEST_F(LangSupport, OidTableMissingInModule) {
  WriteCatalogue("1.3.6.1.4.1.6047.30.eng.txt", "1\tx\n");
  ASSERT_TRUE(setUserLanguage("1.3.6.1.4.1.6047.30", "eng"));
  EXPECT_FALSE(loadOIDNamesTable());
  EXPECT_EQ(m_trace.Count("FindResource() failed: 1814\n"), 1u);
  EXPECT_EQ(NvOidToName("1.3.6.1.4.1.6047.30.1"), nullptr);
}

TEST_F(LangSupport, NewLanguageDropsTheOldTable) {
  ASSERT_TRUE(setUserLanguage(kProduct, "eng"));
  ASSERT_TRUE(loadOIDNamesTable());
  EXPECT_NE(NvOidToName(velmoran::oid::kQuarantineStoragePath), nullptr);
  ASSERT_TRUE(setUserLanguage(kProduct, "eng"));
  EXPECT_EQ(NvOidToName(velmoran::oid::kQuarantineStoragePath), nullptr);
}

}  // namespace
