// The classification service's rule table, the streaming scan and the
// request heads it reads.
#include "standins/antispam/service/rules.h"

#include <gtest/gtest.h>

#include "standins/antispam/service/http_service.h"
#include "standins/text/wildcard.h"

namespace velmoran::antispam {
namespace {

constexpr const char* kRules =
    "content confirmed SPAM-MARK-123   # a test string\n"
    "content none vtl=2 OUTBREAK\n"
    "sender suspect *@bad.example\n"
    "ip bulk 192.0.2.0/24, 198.51.100.7\n"
    "header bulk Precedence: bulk\n"
    "header unknown X-Flag\n";

ServiceVerdict ScanInPieces(const RuleTable& t, const std::string& message, size_t piece, Envelope env = {},
                            bool antiSpam = true) {
  MessageScan scan(t, std::move(env), antiSpam);
  for (size_t i = 0; i < message.size(); i += piece) scan.Feed(std::string_view(message).substr(i, piece));
  return scan.Finish();
}

TEST(ServiceRules, MatchesWhateverThePieceSize) {
  RuleTable t;
  std::string error;
  ASSERT_TRUE(RuleTable::Parse(kRules, t, error)) << error;
  struct Row {
    std::string message;
    Envelope env;
    int cls, vtl;
  };
  const Row rows[] = {
      {"Subject: x\r\n\r\nhello", {}, 0, 0},
      {"Subject: x\r\n\r\nabc SPAM-MARK-123 def", {}, 4, 0},
      {"Subject: x\r\n\r\nSPAM-MARK-12 3", {}, 0, 0},
      {"Subject: x\n\nOUTBREAK and SPAM-MARK-123", {}, 4, 2},
      {"Subject: x\n\nbody", {"", "Someone@BAD.example", {}}, 2, 0},
      {"Subject: x\n\nbody", {"192.0.2.200", "", {}}, 3, 0},
      {"Subject: x\n\nbody", {"198.51.100.8", "", {}}, 0, 0},
      {"Subject: x\nPRECEDENCE:   Bulk\n\nbody", {}, 3, 0},
      {"Subject: x\n\nPrecedence: bulk in the body", {}, 0, 0},
      {"X-Flag: 1\n\nbody", {}, 1, 0},
  };
  for (const Row& r : rows) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, r.message.size()}) {
      ServiceVerdict v = ScanInPieces(t, r.message, piece, r.env);
      EXPECT_EQ(v.messageClass, r.cls) << r.message << " piece " << piece;
      EXPECT_EQ(v.virusThreatLevel, r.vtl) << r.message << " piece " << piece;
      EXPECT_EQ(v.refId.size(), 32u);
    }
  }
  // Outbreak detection alone: the class stays none, the level counts.
  ServiceVerdict v = ScanInPieces(t, "\n\nSPAM-MARK-123 OUTBREAK", 5, {}, false);
  EXPECT_EQ(v.messageClass, 0);
  EXPECT_EQ(v.virusThreatLevel, 2);
}

TEST(ServiceRules, BadLines) {
  const char* rows[] = {
      "content spammy TEXT",         "content confirmed",         "content none vtl=4 X",
      "sender suspect a b",          "ip bulk 10.0.0.256",        "ip bulk",
      "header bulk Bad Name: x",     "frobnicate confirmed x",
  };
  for (const char* line : rows) {
    RuleTable t;
    std::string error;
    EXPECT_FALSE(RuleTable::Parse(std::string("# ok\n\n") + line + "\n", t, error)) << line;
    EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error;
  }
  EXPECT_FALSE(RuleTable::Defaults().rules().empty());
}

TEST(ServiceRules, Wildcards) {
  struct Row {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Row rows[] = {{"*@bad.example", "a@BAD.example", true}, {"*@bad.example", "a@bad.example.org", false},
                      {"a?c*", "abcdef", true},                   {"*", "", true},
                      {"a*b*c", "axxbyyc", true},                {"a*b*c", "axxbyy", false},
                      {"", "x", false}};
  for (const Row& r : rows) EXPECT_EQ(velmoran::standins::WildcardMatch(r.pattern, r.text), r.match) << r.pattern << " " << r.text;
  // Many stars against a long text stay fast (no exponential back-tracking).
  EXPECT_FALSE(velmoran::standins::WildcardMatch(std::string(50, '*') + "b", std::string(100000, 'a')));
}

TEST(ServiceRequests, Heads) {
  struct Row {
    std::string text;
    HeadParse result;
    uint64_t length;
  };
  const Row rows[] = {
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\nIP: 1.2.3.4\r\n\r\nbody", HeadParse::Complete, 12},
      {"GET /ping HTTP/1.0\n\n", HeadParse::Complete, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\n", HeadParse::Incomplete, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", HeadParse::Bad, 0},
      // Two lengths: the same one twice is one length, two different ones are refused.
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", HeadParse::Complete, 5},
      {"POST /x HTTP/1.1\r\nContent-Length: 5\r\nIP: 1.2.3.4\r\nContent-Length: 50\r\n\r\n", HeadParse::Bad, 0},
      {"POST /x HTTP/1.1\r\nContent-Length: 50\r\nCONTENT-LENGTH: 0\r\n\r\n", HeadParse::Bad, 0},
      {"POST x HTTP/1.1\r\n\r\n", HeadParse::Bad, 0},
      {"POST /x\r\n\r\n", HeadParse::Bad, 0},
      {"POST /x HTTP/1.1\r\n folded\r\n\r\n", HeadParse::Bad, 0},
      {"POST /x HTTP/1.1\r\nBad Name: 1\r\n\r\n", HeadParse::Bad, 0},
      {"POST /x HTTP/1.1\r\nFrom: a\rb\r\n\r\n", HeadParse::Bad, 0},
      {std::string(kMaxHeadBytes + 1, 'a'), HeadParse::Bad, 0},
  };
  for (const Row& r : rows) {
    RequestHead h;
    size_t consumed = 0;
    ASSERT_EQ(ParseRequestHead(r.text, h, consumed), r.result) << r.text.substr(0, 60);
    if (r.result == HeadParse::Complete) {
      EXPECT_EQ(h.contentLength, r.length);
    }
  }
}

}  // namespace
}  // namespace velmoran::antispam
