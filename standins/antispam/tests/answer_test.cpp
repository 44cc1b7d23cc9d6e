// Answers of the classification service and of rspamd as the SDK reads them.
#include "standins/antispam/answer.h"

#include <gtest/gtest.h>

#include "standins/antispam/csdk.h"

namespace velmoran::antispam {
namespace {

TEST(ServiceAnswer, Classifications) {
  struct Row {
    const char* body;
    bool ok;
    int cls, vtl;
    const char* refId;
  };
  const Row rows[] = {
      {R"({"class":4,"vtl":0,"refid":"abc"})", true, 4, 0, "abc"},
      {R"( { "vtl" : 3 , "class" : 0 , "refid" : "a\"b c\n[x]\u00e9" } )", true, 0, 3, "a\"b_c__x_?"},
      {R"({"class":2})", true, 2, 0, ""},
      {R"({"class":5})", false, 0, 0, ""},
      {R"({"class":2.5})", false, 0, 0, ""},
      {R"({"class":1,"vtl":4})", false, 0, 0, ""},
      {R"({"class":"4"})", false, 0, 0, ""},
      // rspamd: the action is the class, the message id the reference.
      {R"({"is_skipped":false,"score":15.0,"required_score":15.0,"action":"reject",)"
       R"("symbols":{"GTUBE":{"name":"GTUBE","score":0.0,"options":["a",{"b":[1,2]}]}},"message-id":"<m@x>"})",
       true, 4, 0, "<m@x>"},
      {R"({"action":"no action"})", true, 0, 0, ""},
      {R"({"action":"greylist"})", true, 1, 0, ""},
      {R"({"action":"soft reject"})", true, 1, 0, ""},
      {R"({"action":"add header"})", true, 2, 0, ""},
      {R"({"action":"rewrite subject"})", true, 2, 0, ""},
      {R"({"action":"discard"})", false, 0, 0, ""},
      {R"({"status":"up"})", false, 0, 0, ""},
      {"pong", false, 0, 0, ""},
      {R"({"class":4} x)", false, 0, 0, ""},
      {R"({"class":4,})", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const Row& r : rows) {
    ClassifyAnswer a;
    std::string error;
    ASSERT_EQ(ParseClassifyAnswer(r.body, a, error), r.ok) << r.body << " " << error;
    if (!r.ok) continue;
    EXPECT_EQ(a.messageClass, r.cls) << r.body;
    EXPECT_EQ(a.virusThreatLevel, r.vtl) << r.body;
    EXPECT_EQ(a.refId, r.refId) << r.body;
  }
}

TEST(ServiceAnswer, NestingIsBounded) {
  std::string deep = R"({"x":)" + std::string(kMaxJsonDepth + 5, '[') + std::string(kMaxJsonDepth + 5, ']') +
                     R"(,"class":1})";
  ClassifyAnswer a;
  std::string error;
  EXPECT_FALSE(ParseClassifyAnswer(deep, a, error));
  std::string fine = R"({"x":)" + std::string(10, '[') + std::string(10, ']') + R"(,"class":1})";
  EXPECT_TRUE(ParseClassifyAnswer(fine, a, error));
  std::string longId = R"({"class":1,"refid":")" + std::string(500, 'r') + R"("})";
  ASSERT_TRUE(ParseClassifyAnswer(longId, a, error));
  EXPECT_EQ(a.refId.size(), kMaxRefIdLength);
}

TEST(ServiceAnswer, Statuses) {
  StatusAnswer s;
  ASSERT_TRUE(ParseStatusAnswer("pong\r\n", s));
  EXPECT_EQ(s.services, CSDK_SERVICE_ANTISPAM);
  ASSERT_TRUE(ParseStatusAnswer(R"({"status":"up","services":3,"version":"asapd 1"})", s));
  EXPECT_EQ(s.services, 3);
  EXPECT_EQ(s.version, "asapd_1");
  EXPECT_FALSE(ParseStatusAnswer(R"({"status":"down"})", s));
  EXPECT_FALSE(ParseStatusAnswer(R"({"status":"up","services":9})", s));
  EXPECT_FALSE(ParseStatusAnswer("<html>", s));
}

}  // namespace
}  // namespace velmoran::antispam
