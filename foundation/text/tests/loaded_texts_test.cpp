#include "foundation/text/loaded_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/policy/product_oids.h"
#include "foundation/text/lang.h"
#include "standins/language/nvld.h"
#include "tests/support/temp_root.h"

namespace {

TEST(LoadedTexts, ServiceTextsLoadOnceAndAMissingOneFailsTheLoad) {
  velmoran::test::TempRoot root;
  ASSERT_TRUE(initLangSupport());
  ASSERT_TRUE(setUserLanguage(velmoran::oid::kProductArea, "eng"));
  ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));
  EXPECT_EQ(NvLocalisedText(1001), "None");
  EXPECT_EQ(NvLocalisedText(1114), "On-demand scan");
  EXPECT_EQ(NvLocalisedText(1019), "");

  // A module without text 1999: nothing is kept.
  EXPECT_FALSE(NvLoadLocalisedTexts({{1001, 1001}, {1999, 1999}}));
  EXPECT_EQ(NvLocalisedText(1001), "");
  termLangSupport();
  EXPECT_FALSE(NvLoadLocalisedTexts(kServiceTextRanges));
}

}  // namespace
