// The defect set and the limits: each defect on a small message that shows
// it, found anywhere in the tree; limits stop the splitting, not the
// parsing, and the message is still written back as read.
#include <string>

#include "mime/binhex.h"
#include "mime/body.h"
#include "mime/codec.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString DefectsM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

// A multipart message whose second part carries the given header lines and
// body, so that every defect has to be found below the top.
std::string InPart(const std::string& headers, const std::string& body) {
  return "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
         "--B\r\n" + headers + "\r\n" + body + "\r\n--B--\r\n";
}

class DefectsTest : public MimeTest {};

TEST_F(DefectsTest, EachDefectOnItsFixture) {
  MfcLimits small;
  small.nestingDepth = 3;
  small.fields = 4;
  small.parameters = 2;
  small.parts = 3;
  struct Case {
    const char* what;
    std::string text;
    MfcDefects expected;
  };
  std::string deep = "Subject: leaf\r\n\r\nleaf\r\n";
  for (int i = 0; i < 6; ++i) deep = "Content-Type: message/rfc822\r\n\r\n" + deep;
  const Case cases[] = {
      {"clean", InPart("Content-Type: text/plain; name=\"a.txt\"\r\n", "text"), 0},
      {"nesting", deep, kDefectNestingLimit},
      {"fields", InPart("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", "text"), kDefectFieldLimit},
      {"parameters", InPart("Content-Type: text/plain; a=1; b=2; c=3\r\n", "x"),
       kDefectParameterLimit},
      {"parts",
       "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\n1\r\n--B\r\n\r\n2\r\n"
       "--B\r\n\r\n3\r\n--B\r\n\r\n4\r\n--B--\r\n",
       kDefectPartLimit},
      {"unterminated multipart",
       "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nno end\r\n",
       kDefectUnterminatedMultipart},
      {"no delimiter at all", "Content-Type: multipart/mixed; boundary=B\r\n\r\nnothing\r\n",
       kDefectUnterminatedMultipart},
      {"unterminated quote", InPart("Content-Type: text/plain; name=\"a.exe\r\n", "x"),
       kDefectUnterminatedQuote},
      {"unterminated comment", InPart("Content-Type: text/plain (see\r\n", "x"),
       kDefectUnterminatedQuote},
      {"base64", InPart("Content-Transfer-Encoding: base64\r\n", "YW*J-j"),
       kDefectBase64Skipped},
      {"types", InPart("Content-Type: text/plain\r\nContent-Type: text/html\r\n", "x"),
       kDefectConflictingTypes},
      {"dispositions",
       InPart("Content-Disposition: inline\r\nContent-Disposition: attachment\r\n", "x"),
       kDefectConflictingDispositions},
      {"filenames",
       InPart("Content-Disposition: attachment; filename=a.txt\r\n"
              "Content-Disposition: attachment; filename=a.exe\r\n",
              "x"),
       kDefectConflictingNames},
      {"name twice in one field", InPart("Content-Type: text/plain; name=a.txt; name=a.exe\r\n", "x"),
       kDefectConflictingNames},
      {"name in one field only",
       InPart("Content-Type: text/plain; name=a.txt\r\nContent-Type: text/plain\r\n", "x"),
       kDefectConflictingNames},
      {"encodings",
       InPart("Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n", "YWJj"),
       kDefectConflictingEncodings},
      {"boundaries",
       "Content-Type: multipart/mixed; boundary=B\r\nContent-Type: multipart/mixed; boundary=C\r\n"
       "\r\n--B\r\n\r\nx\r\n--B--\r\n",
       kDefectConflictingBoundaries},
      {"no name", InPart("Content-Type: text/plain\r\n: no name\r\n", "x"), kDefectMalformedField},
      {"envelope line", InPart("From someone\r\nContent-Type: text/plain\r\n", "x"), kDefectMalformedField},
      {"no colon", InPart("Content-Type: text/plain\r\nthis line has no colon\r\n", "x"), kDefectHeaderEnd},
      {"blank in name", InPart("Content Type: text/plain\r\n", "x"), kDefectHeaderEnd},
      {"NUL line", InPart("Content-Type: text/plain\r\n" + std::string(1, '\0') + "\r\n", "x"), kDefectHeaderEnd},
      {"long field", InPart("X-Long: " + std::string(1200, 'a') + "\r\n", "x"), kDefectLongField},
  };
  for (const Case& c : cases) {
    CMfcMessage m(DefectsM(c.text), nullptr);
    m.SetLimits(small);
    EXPECT_EQ(c.expected, MessageDefects(m)) << c.what;
    EXPECT_EQ(c.text, S(m.AsString())) << c.what;
  }
}

// The defaults are the long-standing caps: the same fixtures under them are
// clean where only a small limit made the defect.
TEST_F(DefectsTest, DefaultLimitsAndWhereDefectsLive) {
  const std::string text = InPart("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", "text");
  CMfcMessage m(DefectsM(text), nullptr);
  EXPECT_EQ(0u, MessageDefects(m));
  EXPECT_EQ(2000, DefaultLimits().fields);
  EXPECT_EQ(100, DefaultLimits().nestingDepth);
  EXPECT_EQ(1000, DefaultLimits().parameters);

  // A header defect belongs to the entity whose block holds it, a structure
  // defect to the body.
  CMfcMessage n(DefectsM(InPart("Content-Type: text/plain\r\nContent-Type: text/html\r\n", "x")), nullptr);
  CMfcBodyPart* second = n.Body()->BodyPartAt(1);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(0u, n.Defects());
  EXPECT_EQ(MfcDefects{kDefectConflictingTypes}, second->Defects());
  CMfcMessage open(DefectsM("Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n\r\nx\r\n"), nullptr);
  EXPECT_EQ(MfcDefects{kDefectUnterminatedMultipart}, open.Body()->Defects());
  EXPECT_EQ(MfcDefects{kDefectUnterminatedMultipart}, open.Defects());
}

// Past the part budget the rest of a multipart body stays one unsplit
// epilogue: the first parts are there, nothing is lost when written back
// after a change, and parsing again gives the budget back.
TEST_F(DefectsTest, PartBudget) {
  std::string text = "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
  for (int i = 0; i < 10; ++i) text += "--B\r\n\r\npart" + std::to_string(i) + "\r\n";
  text += "--B--\r\n";
  MfcLimits limits;
  limits.parts = 4;
  CMfcMessage m(DefectsM(text), nullptr);
  m.SetLimits(limits);
  EXPECT_EQ(4, m.Body()->PartCount());
  EXPECT_TRUE(m.Body()->Defects() & kDefectPartLimit);
  m.Body()->BodyPartAt(0)->Body()->FromString("changed");
  m.Body()->BodyPartAt(0)->SetModified();
  const std::string written = S(m.AsString());
  for (int i = 1; i < 10; ++i)
    EXPECT_NE(std::string::npos, written.find("part" + std::to_string(i))) << i;
  for (int round = 0; round < 5; ++round) {
    m.Body()->FromString(m.Body()->AsString());
    EXPECT_EQ(4, m.Body()->PartCount()) << round;
  }
}

TEST_F(DefectsTest, CodecResultsCarryTheFirstErrorOffset) {
  struct Case {
    const char* what;
    MfcCodecResult result;
    int32_t code;
    uint32_t at;
  };
  CMfcString out;
  const Case cases[] = {
      {"base64 clean", DecodeBase64(DefectsM("YWJj\r\nZGVm"), out), 0, MfcCodecResult::kNoError},
      {"base64 skipped", DecodeBase64(DefectsM("YWJj*ZG-Vm"), out), 2, 4},
      {"base64 check", CheckBase64(DefectsM("YWJj*ZG-Vm")), 2, 4},
      {"qp bad escape", DecodeQuotedPrintable(DefectsM("abc=G1def=4"), out), -1, 3},
      {"qp double equals", DecodeQuotedPrintable(DefectsM("ab==\r\ncd"), out), 1, 2},
      {"word letter", DecodeMimeWord(DefectsM("=?utf-8?X?abc?="), out, true), -1, 8},
      {"word payload", DecodeMimeWord(DefectsM("=?utf-8?B?YW*Jj?="), out, true), 1, 12},
      {"uu bad line", UudecodeString(DefectsM("begin 644 a\r\n#86)C\r\n~~~\r\nend\r\n"), out, 2, 0), 1, 20},
      {"binhex no colon", DecodeBinHex(DefectsM("no colon here"), out, true), -1, 0},
      {"binhex skipped", DecodeBinHex(DefectsM(":!!~!!:"), out, true), 1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.result.code) << c.what;
    EXPECT_EQ(c.at, c.result.errorAt) << c.what;
  }
}

}  // namespace
}  // namespace velmoran::mime
