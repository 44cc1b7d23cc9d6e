// Hostile header shapes at sizes where quadratic work would take minutes:
// each case must parse and write back in linear time.
#include <string>

#include "mime/headers.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime::testing {
namespace {

using LinearTest = MimeTest;

constexpr size_t kBig = 1000000;

CMfcString Str(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

TEST_F(LinearTest, FromOfColons) {
  CMfcHeaders h(Str("From: " + std::string(kBig, ':') + "\r\nTo: " + std::string(kBig, ':') +
                    "\r\n"),
                nullptr);
  EXPECT_EQ(h.From()->First(), nullptr);
  EXPECT_EQ(h.To()->First(), nullptr);
  h.From()->SetModified();
  EXPECT_EQ(S(h.AsString()).substr(0, 8), "From: \r\n");
}

TEST_F(LinearTest, DeeplyNestedComments) {
  const std::string nest = std::string(kBig / 2, '(') + std::string(kBig / 2, ')');
  CMfcHeaders h(Str("From: " + nest + " a@b\r\nContent-Type: text/plain " + nest +
                    "; name=x\r\nDate: " + nest + " 1 Jan 2001 10:00 GMT\r\nMessage-Id: <" +
                    nest + "x@y>\r\n"),
                nullptr);
  EXPECT_EQ(S(h.From()->First()->Domain()), "b");
  EXPECT_EQ(S(h.ContentType()->Name()), "x");
  EXPECT_EQ(h.Date()->Year(), 2001);
  EXPECT_EQ(S(h.MessageId()->Domain()), "y");
  // Unbalanced: an opening run with no end.
  CMfcHeaders u(Str("To: " + std::string(kBig, '(') + "\r\nContent-Type: " +
                    std::string(kBig, ')') + "x/y\r\n"),
                nullptr);
  EXPECT_EQ(u.To()->First(), nullptr);
  EXPECT_EQ(S(u.ContentType()->SubtypeStr()), "y");
}

TEST_F(LinearTest, ManyEntriesAndParameters) {
  std::string to = "To: ";
  std::string ct = "Content-Type: multipart/mixed";
  for (int i = 0; i < 100000; ++i) {
    to += "u" + std::to_string(i) + "@example.com, ";
    ct += "; p" + std::to_string(i) + "=\"v\"";
  }
  CMfcHeaders h(Str(to + "\r\n" + ct + "\r\n"), nullptr);
  int n = 0;
  for (CMfcAddress* a = h.To()->First(); a; a = a->Next()) ++n;
  EXPECT_EQ(n, 100000);
  EXPECT_EQ(h.ContentType()->NumParameters(), DefaultLimits().parameters);
  h.To()->SetModified();
  h.ContentType()->SetBoundary("b");
  EXPECT_GT(h.AsString().length(), 2000000u);
}

TEST_F(LinearTest, ManyFieldsAndLineEnds) {
  std::string bareCr, folded = "Subject: x";
  for (int i = 0; i < 200000; ++i) bareCr += "X: y\r";
  for (size_t i = 0; i < kBig / 4; ++i) folded += "\r\n a";
  CMfcHeaders a(Str(bareCr), nullptr);
  EXPECT_EQ(a.NumFields(), DefaultLimits().fields);
  CMfcHeaders b(Str(folded + "\r\n"), nullptr);
  EXPECT_EQ(b.NumFields(), 1);
  EXPECT_EQ(b.Subject()->AsString().length(), folded.size() - 9);
  std::string boundaries = "Content-Type: a/b;";
  for (int i = 0; i < 200000; ++i) boundaries += "\nboundary=x";
  CMfcHeaders c(Str(boundaries), nullptr);
  EXPECT_EQ(c.NumFields(), 1);
}

TEST_F(LinearTest, LongQuotedAndEscapedValues) {
  std::string v(kBig, '\\');
  CMfcHeaders h(Str("Content-Disposition: attachment; filename=\"" + v + "\"\r\n"), nullptr);
  EXPECT_EQ(h.ContentDisposition()->Filename().length(), kBig / 2);
  h.ContentDisposition()->SetFilename(h.ContentDisposition()->Filename());
  EXPECT_EQ(h.AsString().length(), std::string("Content-Disposition: attachment;\r\n filename=\"\"\r\n").size() + kBig);
}

}  // namespace
}  // namespace velmoran::mime::testing
