#include "lib/scan/protocol/result_keywords.h"

#include <gtest/gtest.h>

#include <climits>

namespace nvavsd::result_keyword {
namespace {

TEST(ResultKeywords, ReadsEachKeywordByItsRule) {
  struct Case {
    const char* text;
    bool hasSpamCheck;
    int spamCheck;
    const char* version;
    const char* refId;
    const char* tests;
    bool vod;
  };
  const Case cases[] = {
      {"spam-check=7abc", true, 7, "", "", "", false},
      {"spam-check=abc", true, 0, "", "", "", false},
      {"spam-check=", true, 0, "", "", "", false},
      {"spam-check=3 spam-check=9", true, 3, "", "", "", false},
      {"SPAM-CHECK=5", false, 0, "", "", "", false},
      {"spam-check=99999999999999", true, INT_MAX, "", "", "", false},
      {"database-version=[] ct-refid=[r1]", false, 0, "", "r1", "", false},
      {"database-version=[2024.1", false, 0, "", "", "", false},
      {"database-version= x [v2] y", false, 0, "v2", "", "", false},
      {"ct-refid=[a]b] vod=1", false, 0, "", "a", "", true},
      {"vod=0 spam-check=6 spam-tests=  BAYES_99, URIBL \r\n", true, 6, "", "", "BAYES_99, URIBL", false},
      {"spam-tests=", false, 0, "", "", "", false},
      {"", false, 0, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ResultKeywords k = Read(c.text);
    EXPECT_EQ(k.hasSpamCheck, c.hasSpamCheck);
    EXPECT_EQ(k.spamCheck, c.spamCheck);
    EXPECT_EQ(k.databaseVersion, c.version);
    EXPECT_EQ(k.refId, c.refId);
    EXPECT_EQ(k.tests, c.tests);
    EXPECT_EQ(k.vod, c.vod);
  }
}

// What the server writes, the readers get back as it was written.
TEST(ResultKeywords, WrittenKeywordsReadBack) {
  const std::string line = "Eicar " + VirusCheck("Eicar") + " " + RefId("r-9") + " " + Vod(1) + " " +
                           DatabaseVersion("3.1") + " " + SpamCheck(8) + " " + SpamTests("BAYES_99,URIBL");
  EXPECT_EQ(line,
            "Eicar virus-check=Eicar ct-refid=[r-9] vod=1 database-version=[3.1] spam-check=8 "
            "spam-tests=BAYES_99,URIBL");
  const ResultKeywords k = Read(line);
  EXPECT_TRUE(k.hasSpamCheck);
  EXPECT_EQ(k.spamCheck, 8);
  EXPECT_EQ(k.refId, "r-9");
  EXPECT_EQ(k.databaseVersion, "3.1");
  EXPECT_EQ(k.tests, "BAYES_99,URIBL");
  EXPECT_TRUE(k.vod);
  EXPECT_EQ(VirusCheck(""), "virus-check=Clean");
  EXPECT_FALSE(Read(Vod(0) + " " + Vod(2)).vod);
}

}  // namespace
}  // namespace nvavsd::result_keyword
