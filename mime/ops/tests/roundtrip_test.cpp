// Binary attachments through base64 and quoted-printable come back byte for
// byte, whatever the length of their last encoded line and however the
// mail places the delimiter after them: the line break before a delimiter
// (or at the end of the mail) is no part of the content.
#include <random>
#include <string>

#include "mime/codec.h"
#include "mime/ops/message_ops.h"
#include "mime/tests/corpus.h"
#include "mime/tests/mime_fixture.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString TripM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

std::string ToLfOnly(const std::string& s) {
  CMfcString out;
  ToLf(TripM(s), out);
  return S(out);
}

bool EndsWithBreak(const std::string& s) { return !s.empty() && s.back() == '\n'; }

enum class Shape { kDelimiter, kBlankLineBefore, kUnterminated, kSinglePart };

// A mail carrying the encoded text as its attachment, the way builders
// place it.
std::string Mail(const std::string& encoded, const char* cte, Shape shape) {
  const std::string fields =
      "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " + std::string(cte) + "\r\n";
  const std::string lineEnd = EndsWithBreak(encoded) ? "" : "\r\n";
  if (shape == Shape::kSinglePart) return "MIME-Version: 1.0\r\n" + fields + "\r\n" + encoded + lineEnd;
  std::string mail =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n--B\r\n" +
      fields + "\r\n" + encoded;
  switch (shape) {
    case Shape::kDelimiter: return mail + lineEnd + "--B--\r\n";
    case Shape::kBlankLineBefore: return mail + "\r\n\r\n--B--\r\n";
    default: return mail + lineEnd;
  }
}

class RoundTripTest : public MimeTest {};

TEST_F(RoundTripTest, BinaryThroughEveryLineLength) {
  std::mt19937 rng(7);
  const char* const kEndings[] = {"", "\r\n", "\n", "\r", " ", "=", "."};
  for (uint32_t n = 0; n < 240; ++n) {
    std::string content(n, '\0');
    for (char& c : content) c = static_cast<char>(rng() & 0xFF);
    const std::string ending = kEndings[n % std::size(kEndings)];
    content = content.substr(0, n >= ending.size() ? n - ending.size() : 0) + ending;
    CMfcString qp, b64;
    EncodeQuotedPrintableBody(TripM(content), qp, false);
    EncodeBase64(TripM(content), b64);
    for (const auto& [cte, encoded] : {std::pair{"quoted-printable", S(qp)}, std::pair{"base64", S(b64)}}) {
      for (Shape shape : {Shape::kDelimiter, Shape::kBlankLineBefore, Shape::kUnterminated, Shape::kSinglePart}) {
        for (bool lf : {false, true}) {
          const std::string crlfMail = Mail(encoded, cte, shape);
          const std::string mail = lf ? ToLfOnly(crlfMail) : crlfMail;
          MessageHolder m(NewMessage(TripM(mail)));
          const int32_t index = shape == Shape::kSinglePart ? 0 : 1;
          CMfcString out;
          ASSERT_TRUE(ExtractAttachmentToString(m.Get(), index, out));
          EXPECT_EQ(content, S(out)) << "n=" << n << " " << cte << " shape=" << static_cast<int>(shape)
                                     << (lf ? " LF" : " CRLF");
        }
      }
    }
  }
}

// Content written into a part by the message operations reads back the
// same after the mail is written and parsed again.
TEST_F(RoundTripTest, ReplacedContentReadsBack) {
  std::mt19937 rng(3);
  for (uint32_t n : {0u, 1u, 56u, 57u, 58u, 72u, 73u, 74u, 75u, 76u, 77u, 150u}) {
    for (const char* ending : {"", "\r\n"}) {
      std::string content(n, '\0');
      for (char& c : content) c = static_cast<char>(rng() & 0xFF);
      content += ending;
      if (content.empty()) continue;
      for (const char* cte : {"quoted-printable", "base64"}) {
        for (Shape shape : {Shape::kDelimiter, Shape::kSinglePart}) {
          MessageHolder m(NewMessage(TripM(Mail("", cte, shape))));
          const int32_t index = shape == Shape::kSinglePart ? 0 : 1;
          ASSERT_TRUE(ReplaceBodyPartFromString(m.Get(), index, "a.bin", TripM(content)));
          MessageHolder again(NewMessage(m.Get()->AsString()));
          CMfcString out;
          ASSERT_TRUE(ExtractAttachmentToString(again.Get(), index, out));
          EXPECT_EQ(content, S(out)) << n << " " << cte << " " << static_cast<int>(shape);
        }
      }
    }
  }
}

// clamav-testfiles' clam.exe in quoted-printable, placed as a builder that
// leaves a blank line before the delimiter places it.
TEST_F(RoundTripTest, QuotedPrintableExecutableKeepsItsSize) {
  std::string exe;
  MIME_READ_OR_SKIP(std::string(testing::kClamFiles) + "/clam.exe", exe);
  CMfcString qp;
  EncodeQuotedPrintable(TripM(exe), qp);
  for (Shape shape : {Shape::kBlankLineBefore, Shape::kUnterminated, Shape::kSinglePart}) {
    MessageHolder m(NewMessage(TripM(Mail(S(qp), "quoted-printable", shape))));
    CMfcString out;
    ASSERT_TRUE(ExtractAttachmentToString(m.Get(), shape == Shape::kSinglePart ? 0 : 1, out));
    EXPECT_EQ(exe.size(), out.length()) << static_cast<int>(shape);
    EXPECT_EQ(exe, S(out));
  }
  // A text part keeps the line break its text ends with.
  MessageHolder text(
      NewMessage(TripM("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                       "--B\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: "
                       "quoted-printable\r\n\r\ncaf=E9\r\n\r\n--B--\r\n")));
  CMfcString out;
  ASSERT_TRUE(ExtractAttachmentToString(text.Get(), 0, out));
  EXPECT_EQ("caf\xe9\r\n", S(out));
}

}  // namespace
}  // namespace velmoran::mime
