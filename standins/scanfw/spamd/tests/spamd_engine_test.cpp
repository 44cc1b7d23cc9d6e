// The spam engine's own texts: settings, per-call settings, the spamd
// configuration, the allow/deny list, spamd's answers and the level scale.
#include "standins/scanfw/spamd/spamd_engine.h"

#include <gtest/gtest.h>

namespace scanfw::spamd {
namespace {

TEST(SpamEngineTexts, SettingsStringOfTheServer) {
  Settings s = ParseSettings(
      "instances=4; maxsize=2097152; reports=5; bwfile=\"/x/Spam Scanner/bwl.txt\"; NoReloadAfterScans=100; "
      "http_proxyaddress=proxy; http_proxyport=8080; http_proxyauth=Basic; http_proxyusername=\"u\"; "
      "http_proxyuserdomain=\"d\"; http_proxyuserpassword=\"p;\"\"w\"");
  EXPECT_EQ(s.instances, 4u);
  EXPECT_EQ(s.maxSize, 2097152u);
  EXPECT_EQ(s.reports, 5u);
  EXPECT_EQ(s.listFile, "/x/Spam Scanner/bwl.txt");
  EXPECT_EQ(s.reloadAfterScans, 100u);
  Settings d = ParseSettings("instances=0; maxsize=x; bwfile=\"\"; http_proxyaddress=; http_proxyport=");
  EXPECT_EQ(d.instances, kDefaultInstances);
  EXPECT_EQ(d.maxSize, 0u);
  EXPECT_EQ(d.listFile, "");

  CallSettings c = ParseCallSettings("/sender=\"x@y\" /recipients=\"a@b; \"\"q\"\"@c\"");
  EXPECT_EQ(c.sender, "x@y");
  EXPECT_EQ(c.recipients, "a@b; \"q\"@c");
  EXPECT_EQ(ParseCallSettings("/sender=x").sender, "");
}

TEST(SpamEngineTexts, SpamdConfiguration) {
  SpamdConfig c;
  std::string error;
  ASSERT_TRUE(ParseSpamdConfig("# spamd\naddress 127.0.0.1:11783\ntimeout 5\n", c, error)) << error;
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 11783);
  EXPECT_EQ(c.timeoutSeconds, 5);
  for (const char* bad : {"address 127.0.0.1", "address :1", "address h:0", "timeout 0", "colour red"}) {
    EXPECT_FALSE(ParseSpamdConfig(bad, c, error)) << bad;
  }
}

TEST(SpamEngineTexts, AllowDenyList) {
  AllowDenyList list;
  std::string error;
  ASSERT_TRUE(list.Parse("# list\nallow boss@corp.example\ndeny *@corp.example\nallow *@partner.example\n", error));
  struct Row {
    const char* sender;
    AllowDenyList::Verdict verdict;
  };
  const Row rows[] = {{"BOSS@corp.example", AllowDenyList::Verdict::Allow},
                      {"other@corp.example", AllowDenyList::Verdict::Deny},
                      {"x@partner.example", AllowDenyList::Verdict::Allow},
                      {"x@elsewhere.example", AllowDenyList::Verdict::None},
                      {"", AllowDenyList::Verdict::None}};
  for (const Row& r : rows) EXPECT_EQ(list.Check(r.sender), r.verdict) << r.sender;
  EXPECT_FALSE(list.Parse("allow a@b\nblock c@d\n", error));
  EXPECT_EQ(error.rfind("line 2", 0), 0u);
  EXPECT_EQ(list.size(), 0u);
}

TEST(SpamEngineTexts, SpamdAnswersAndLevels) {
  SpamdAnswer a;
  std::string error;
  ASSERT_TRUE(ParseSpamdAnswer(
      "SPAMD/1.1 0 EX_OK\r\nContent-length: 27\r\nSpam: True ; 1000.0 / 5.0\r\n\r\nGTUBE,NO_RECEIVED,NO_RELAYS",
      a, error))
      << error;
  EXPECT_EQ(a.score, 1000.0);
  EXPECT_EQ(a.threshold, 5.0);
  EXPECT_EQ(a.tests, (std::vector<std::string>{"GTUBE", "NO_RECEIVED", "NO_RELAYS"}));
  ASSERT_TRUE(ParseSpamdAnswer("SPAMD/1.1 0 EX_OK\r\nSpam: False ; -0.5 / 5.0\r\n\r\n", a, error));
  EXPECT_TRUE(a.tests.empty());
  for (const char* bad : {"", "SPAMD/1.1 76 Bad header line\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
                          "SPAMD/1.1 0 EX_OK\r\n\r\nX", "SPAMD/1.1 0 EX_OK\r\nSpam: True ; x / 5.0\r\n\r\n"}) {
    EXPECT_FALSE(ParseSpamdAnswer(bad, a, error)) << bad;
  }
  struct Row {
    double score, threshold;
    int level;
  };
  const Row rows[] = {{-3, 5, 0}, {0, 5, 0}, {0.99, 5, 0}, {1, 5, 1}, {4.9, 5, 4}, {5, 5, 5},
                      {9.5, 5, 9}, {1000, 5, 9}, {6, 12, 2}, {3, 0, 3}};
  for (const Row& r : rows) EXPECT_EQ(SpamLevel(r.score, r.threshold), r.level) << r.score << "/" << r.threshold;
  // Test names are cut at a whole name within the scan server's limit.
  std::vector<std::string> many(200, "SOME_LONG_RULE");
  std::string text = TestsText(many);
  EXPECT_LE(text.size(), kMaxTestsText);
  EXPECT_GT(text.size(), kMaxTestsText - 15);
  EXPECT_EQ(text.back(), 'E');
}

}  // namespace
}  // namespace scanfw::spamd
