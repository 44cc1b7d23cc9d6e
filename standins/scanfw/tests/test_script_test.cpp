// The test engine module's script parser: what each directive yields and
// which lines are refused.
#include <gtest/gtest.h>

#include "standins/scanfw/emx.h"
#include "standins/scanfw/test_script.h"

namespace scanfw::testemx {
namespace {

TEST(TestScript, DirectivesFillTheScript) {
  Script s;
  std::string error;
  ASSERT_TRUE(ParseScript("# a comment\n"
                          "versions 1.18 1.10\r\n"
                          "engine-id 0x2711\n"
                          "name \"Two words\"   # trailing comment\n"
                          "version 1.2.3\n"
                          "db-date 2026-12-24\n"
                          "db-version 4.5.4000000000\n"
                          "initialize throw\n"
                          "scanning-status 0\n"
                          "dbfile \"a b.db\" 277 0x07EA0C01\n"
                          "whitelist name SAFE\n"
                          "on testfile disinfect T\n"
                          "on contains \"\\x01\\\"q\\\\\" greyware G \"e x\"\n"
                          "on any event 5 276 0\n"
                          "\n",
                          &s, &error))
      << error;
  EXPECT_EQ(s.versions, (std::vector<uint32_t>{EMX_VERSION_1_18, EMX_VERSION_1_10}));
  EXPECT_EQ(s.engineId, 10001);
  EXPECT_EQ(s.name, "Two words");
  EXPECT_EQ(s.version[2], 3);
  EXPECT_EQ(s.dbDate, EMX_PACK_DATE(2026u, 12u, 24u));
  EXPECT_EQ(s.dbBuild, 4000000000u);
  EXPECT_EQ(s.initialize, Outcome::Throw);
  EXPECT_EQ(s.uninitialize, Outcome::Ok);
  EXPECT_FALSE(s.scanningStatus);
  ASSERT_EQ(s.dbFiles.size(), 1u);
  EXPECT_EQ(s.dbFiles[0].name, "a b.db");
  EXPECT_EQ(s.dbFiles[0].date, 0x07EA0C01u);
  ASSERT_EQ(s.whitelist.size(), 1u);
  EXPECT_EQ(s.whitelist[0].kind, MatchKind::Name);
  ASSERT_EQ(s.rules.size(), 3u);
  EXPECT_EQ(s.rules[0].match.kind, MatchKind::TestFile);
  EXPECT_EQ(s.rules[0].action.kind, ActionKind::Disinfect);
  EXPECT_EQ(s.rules[1].match.text, "\x01\"q\\");
  EXPECT_EQ(s.rules[1].action.extra, "e x");
  EXPECT_EQ(s.rules[2].action.kind, ActionKind::Event);
  EXPECT_EQ(s.rules[2].action.b, 276u);
  EXPECT_FALSE(s.rules[2].action.hasText);
}

TEST(TestScript, BadLinesAreRefusedWithTheirLineNumber) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"versions\n", "line 1: versions expected"},
      {"versions 1.300\n", "line 1: bad version '1.300'"},
      {"\nengine-id 70001\n", "line 2: bad id"},
      {"name\n", "line 1: 'name' takes one value"},
      {"name \"open\n", "line 1: unterminated string"},
      {"name \"a\"b\n", "line 1: text after a closing quote"},
      {"name \"\\q\"\n", "line 1: unknown escape"},
      {"name \"\\x4\"\n", "line 1: bad \\x escape"},
      {"db-date 2026-13-01\n", "line 1: bad date"},
      {"initialize maybe\n", "line 1: expected 1, 0 or throw"},
      {"reload 2\n", "line 1: expected 1 or 0"},
      {"dbfile x\n", "line 1: dbfile NAME STATUS [DATE]"},
      {"on\n", "line 1: match expected"},
      {"on contains\n", "line 1: match text expected"},
      {"on sometimes detect X\n", "line 1: unknown match 'sometimes'"},
      {"on any\n", "line 1: action expected"},
      {"on any explode\n", "line 1: unknown action 'explode'"},
      {"on any detect\n", "line 1: wrong number of words for 'detect'"},
      {"on any error 70000\n", "line 1: bad error code"},
      {"on any event 1 2\n", "line 1: wrong number of words for 'event'"},
      {"on any sleep soon\n", "line 1: bad number"},
      {"whitelist any extra\n", "line 1: text after the match"},
      {"frobnicate\n", "line 1: unknown directive 'frobnicate'"},
  };
  for (const auto& c : cases) {
    Script s;
    std::string error;
    EXPECT_FALSE(ParseScript(c.text, &s, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(TestScript, LimitsHold) {
  Script s;
  std::string error;
  EXPECT_FALSE(ParseScript(std::string(kMaxScriptBytes + 1, '#'), &s, &error));
  std::string many;
  for (size_t i = 0; i <= kMaxRules; ++i) many += "on any return 1\n";
  EXPECT_FALSE(ParseScript(many, &s, &error));
  EXPECT_EQ(error, "line " + std::to_string(kMaxRules + 1) + ": too many rules");
  EXPECT_FALSE(ParseScript("name " + std::string(5000, 'x') + "\n", &s, &error));
  EXPECT_EQ(error, "line 1: word too long");
}

}  // namespace
}  // namespace scanfw::testemx
