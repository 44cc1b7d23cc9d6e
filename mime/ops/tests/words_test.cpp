// Subjects, encoded words, header-text encoders and wrappers, and the
// message checks (RFC 822 and HTML sniffing, the header check, disclaimers).
#include <gtest/gtest.h>

#include <string>

#include "mime/ops/checks.h"
#include "mime/ops/header_words.h"
#include "mime/ops/message_ops.h"
#include "mime/tests/mime_fixture.h"
#include "platform/text.h"

namespace velmoran::mime {
namespace {

using testing::MimeTest;
using testing::S;

CMfcString WordsM(const std::string& s) { return CMfcString(s.data(), static_cast<uint32_t>(s.size())); }

class WordsTest : public MimeTest {};

std::string Wide(const std::string& header) {
  std::u16string out;
  DecodeEncodedWordsToWide(WordsM(header), out, 1252);
  return plat::Utf16ToUtf8(out);
}

TEST_F(WordsTest, EncodedWordsKeepTheTextAroundThem) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Re: =?utf-8?B?w6l0w6k=?=", "Re: \xC3\xA9t\xC3\xA9"},
      {"Buy =?iso-8859-15?Q?=A4uro?= now", "Buy \xE2\x82\xAC" "uro now"},
      {"=?gbk?B?xOO6ww==?=", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
      {"=?utf-8?Q?a?=\r\n =?utf-8?Q?b?=", "ab"},
      {"=?utf-8?Q?a?= - =?utf-8?Q?b?=", "a - b"},
      {"=?iso-8859-1?Q?=E9t=E9?=", "\xC3\xA9t\xC3\xA9"},
      {"=?UTF-8*en?Q?x_y?=", "x y"},
      {"plain caf\xE9", "plain caf\xC3\xA9"},  // default code page 1252
      {"broken =?x", "broken =?x"},
      {"=?utf-8?X?abc?= tail", "=?utf-8?X?abc?= tail"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Wide(c.in)) << c.in;

  std::u16string out;
  EXPECT_EQ(0, DecodeEncodedWord(WordsM("=?gbk?B?xOO6ww==?="), out, 1252));
  EXPECT_EQ(-1, DecodeEncodedWord(WordsM("no word"), out, 1252));
  EXPECT_EQ("\xE4\xBD\xA0\xE5\xA5\xBDno word", plat::Utf16ToUtf8(out));
  EXPECT_EQ("big5", S(GetEncodedWordCharset(WordsM("x =?big5?Q?a?="))));
  EXPECT_TRUE(GetEncodedWordCharset(WordsM("=?utf-8?X?a?=")).empty());
}

TEST_F(WordsTest, FileNames) {
  struct Case {
    std::string in, words, encoded;
  };
  const Case cases[] = {
      {"report =?utf-8?Q?=C3=A9t=C3=A9?=.pdf", "report \xC3\xA9t\xC3\xA9.pdf",
       "report \xC3\xA9t\xC3\xA9.pdf"},
      {"=?utf-8?Q?a?=\r\n\t=?utf-8?Q?b.exe?=", "ab.exe", "ab.exe"},
      {"=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b", "a x b"},
      {"=?utf-8?B?YW*Jj?=\r\n\tend", "=?utf-8?B?YW*Jj?=end", "=?utf-8?B?YW*Jj?=\r\n\tend"},
      {"plain.txt", "plain.txt", "plain.txt"},
  };
  for (const Case& c : cases) {
    CMfcString out;
    DecodeFileNameWords(WordsM(c.in), out);
    EXPECT_EQ(c.words, S(out)) << c.in;
    DecodeEncodedFileName(WordsM(c.in), out, 255);
    EXPECT_EQ(c.encoded, S(out)) << c.in;
  }
  CMfcString cut;
  DecodeEncodedFileName(WordsM("=?utf-8?Q?=C3=A9=C3=A9?="), cut, 3);
  EXPECT_EQ("\xC3\xA9", S(cut));  // never half a character
  char buffer[6];
  DecodeFileNameToBuffer(WordsM("=?utf-8?Q?abcdefgh?="), buffer, sizeof buffer);
  EXPECT_EQ(std::string("abcde"), std::string(buffer));
}

TEST_F(WordsTest, EncodersAndWrappers) {
  // Q text in words of 50 characters, never splitting an escape.
  CMfcString q = WordsM(std::string(120, 'a'));
  FormatIntoEncodedWords(q, "utf-8");
  EXPECT_EQ("=?utf-8?Q?" + std::string(50, 'a') + "?=\r\n\t=?utf-8?Q?" + std::string(50, 'a') +
                "?=\r\n\t=?utf-8?Q?" + std::string(20, 'a') + "?=",
            S(q));
  CMfcString esc = WordsM(std::string(49, 'a') + "=C3=A9" + std::string(10, 'b'));
  FormatIntoEncodedWords(esc, "utf-8");
  EXPECT_EQ("=?utf-8?Q?" + std::string(49, 'a') + "=C3?=\r\n\t=?utf-8?Q?=A9" + std::string(10, 'b') + "?=",
            S(esc));
  // Quoted-printable data folded into unknown-8bit words.
  CMfcString empty;
  QPHeaderWrap(empty);
  EXPECT_TRUE(empty.empty());
  CMfcString wrap = WordsM(std::string(120, 'c'));
  QPHeaderWrap(wrap);
  EXPECT_EQ("=?unknown-8bit?Q?" + std::string(50, 'c') + "?=\r\n\t=?unknown-8bit?Q?" +
                std::string(50, 'c') + "?=\r\n\t=?unknown-8bit?Q?" + std::string(20, 'c') + "?=",
            S(wrap));
  CMfcString soft = WordsM("ab=\r\ncd");
  QPHeaderWrap(soft);
  EXPECT_EQ("=?unknown-8bit?Q?ab?=\r\n\t=?unknown-8bit?Q?cd?=", S(soft));

  struct Qp {
    std::string in, out;
  };
  const Qp qps[] = {
      {"From here", "=46rom=20here"}, {".dot", "=2Edot"}, {"a=b\r\nc\xFF", "a=3Db=0D=0Ac=FF"},
  };
  for (const Qp& c : qps) {
    CMfcString out;
    EXPECT_EQ(0, EncodeQuotedPrintableText(WordsM(c.in), out));
    EXPECT_EQ(c.out, S(out)) << c.in;
  }

  CMfcString lines = WordsM("aaa bbb ccc\nddddddddd");
  WrapLines(lines, 5);
  EXPECT_EQ("aaa\nbbb\nccc\nddddd\ndddd", S(lines));
  CMfcString flowed = WordsM(" lead\nFrom x\naaa bbb ccc  \n");
  WrapFlowed(flowed, 8, 5);
  EXPECT_EQ("  lead\n From x\naaa \nbbb ccc\n", S(flowed));

  EXPECT_TRUE(IsBlank(WordsM("")));
  EXPECT_TRUE(IsBlank(WordsM("   ")));
  EXPECT_FALSE(IsBlank(WordsM("\t")));
  const char* path = "C:\\dir\\sub\\file.exe";
  EXPECT_STREQ("file.exe", get_filename(path, 0));
  EXPECT_STREQ("sub\\file.exe", get_filename(path, 1));
  EXPECT_STREQ("", get_filename(nullptr, 0));
}

// Texts from TNEF streams or callers cannot add header fields.
TEST_F(WordsTest, SubjectsAreSafeHeaderText) {
  CMfcMessage* m = NewMessage(WordsM("Subject: old\r\nTo: a@example.com\r\n\r\nbody\r\n"));
  ASSERT_TRUE(ChangeSubject(m, WordsM("Hello\r\nBcc: victim@example.com")));
  ASSERT_TRUE(AddToSubject(m, WordsM(" [caf\xC3\xA9]")));
  const std::string written = S(m->AsString());
  EXPECT_EQ(std::string::npos, written.find("\r\nBcc:"));
  CMfcMessage* again = NewMessage(WordsM(written));
  EXPECT_FALSE(again->Headers()->HasBcc());
  EXPECT_EQ("Hello Bcc: victim@example.com =?utf-8?B?W2NhZsOpXQ==?=",
            S(*GetSubjectText(again)));
  std::u16string decoded;
  DecodeEncodedWordsToWide(*GetSubjectText(again), decoded, 1252);
  EXPECT_EQ("Hello Bcc: victim@example.com [caf\xC3\xA9]", plat::Utf16ToUtf8(decoded));
  EXPECT_FALSE(ChangeSubject(m, CMfcString()));
  EXPECT_FALSE(ChangeSubject(nullptr, WordsM("x")));
  CMfcBasicMessage b(again);
  RemoveMimeFields(b);  // nothing to remove
  DeleteMessage(again);
  DeleteMessage(m);

  CMfcMessage* mime =
      NewMessage(WordsM("MIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
                        "content-id: <x>\r\nSubject: s\r\n\r\nb\r\n"));
  CMfcBasicMessage basic(mime);
  RemoveMimeFields(basic);
  EXPECT_EQ("Subject: s\r\n\r\nb\r\n", S(mime->AsString()));
  DeleteMessage(mime);
}

TEST_F(WordsTest, TextSniffing) {
  EXPECT_FALSE(is_tnef(WordsM(std::string("\x78\x9f\x3e\x22\x01", 5))));
  EXPECT_TRUE(is_tnef(WordsM(std::string("\x78\x9f\x3e\x22\x01\x00", 6))));
  struct Rfc {
    std::string text;
    bool rfc822;
  };
  const std::string eightBit(300, '\xE9');
  const Rfc rfcs[] = {
      {"Received: from x\r\nFrom: a@b\r\n\r\nbody", false},
      {"Received: from x\r\nFrom: a@b\r\nMessage-ID: <1@b>\r\n\r\nbody", true},
      {"Received: from x\r\nFrom: a@b\r\nMessage-ID: <1@b>\r\nX-Long: " + std::string(1001, 'l') +
           "\r\n\r\n",
       true},
      {"From: a@b\r\nMessage-ID: <1@b>\r\nX-Long: " + std::string(1001, 'l') + "\r\nX-Long2: " +
           std::string(1001, 'l') + "\r\n\r\n",
       false},
      {eightBit + "\r\nFrom: a@b\r\nMessage-ID: <1@b>\r\n", false},
      {"", false},
  };
  for (const Rfc& c : rfcs) EXPECT_EQ(c.rfc822, is_rfc822(WordsM(c.text))) << c.text.substr(0, 60);

  struct Html {
    std::string text;
    bool html;
    uint32_t start;
  };
  const Html htmls[] = {
      {"<html><body>x</body></html>", true, 0},
      {"x <!-- c --><!DOCTYPE html><HTML><head></head><BODY>x</BODY></HTML>", true, 2},
      {"<html><body>x</html></body>", false, 0},
      {"<html><body><head></head>x</body></html>", false, 0},
      {"", false, 0},
  };
  for (const Html& c : htmls) {
    uint32_t start = 99;
    EXPECT_EQ(c.html, LooksLikeHtml(WordsM(c.text), &start)) << c.text;
    if (c.html) {
      EXPECT_EQ(c.start, start) << c.text;
    }
  }
}

TEST_F(WordsTest, HeaderCheck) {
  struct Case {
    std::string headers;
    int32_t maximum;
    int32_t result;
    const char* reason;  // a part of the reasons
  };
  // A bare CR inside a folded field, then words that describe a part.
  const std::string boundaryLine =
      "X-Data: " + std::string(100, 'x') + "\rboundary=\"x\" name=a.exe filename=b.exe\r\n";
  const Case cases[] = {
      {"Subject: " + std::string(5000, 's') + "\r\n", 4096, 3, "Header size: 5011 exceeds maximum: 4096"},
      {"Subject: " + std::string(5000, 's') + "\r\n", 0, 0, ""},
      {"Content-Transfer-Encoding: base64 x\r\n", 0, 3, "disallowed symbols"},
      {"Content-Transfer-Encodingx:\r\n", 0, 3, "does not have body"},
      {"Content-Type: text/plain\r\nContent-Type: text/html\r\n", 0, 1, ""},
      {"Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=b\r\n", 0, 3,
       "multiple conflicting Content-Type values: 'text/plain' and 'multipart/mixed'"},
      {"Content-Type: text/plain; name=a.txt\r\nContent-Type: text/plain; name=a.exe\r\n", 0, 3,
       "multiple conflicting Content-Type 'name=' values, 'a.txt' and 'a.exe'"},
      {"Content-Type: multipart/mixed; boundary=\"\"\r\n", 0, 3, "empty 'boundary'"},
      {"Content-Disposition: attachment; filename=a.txt\r\nContent-Disposition: attachment\r\n", 0,
       3, "'filename=' values: 'a.txt' and '<none>'"},
      {"Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: base64\r\n", 0, 3,
       "Content-Type-Encoding values: '7bit' and 'base64'"},
      {"Content-Type: multipart/mixed; boundary=b\r\nContent-Transfer-Encoding: base64\r\n", 0, 1,
       "Content-Type 'multipart/mixed' with Content-Transfer-Encoding 'base64'"},
      {boundaryLine, 0, 3, "long header field with suspicious content"},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n", 0, 0, ""},
  };
  for (const Case& c : cases) {
    CMfcHeaders h(WordsM(c.headers), nullptr);
    CMfcString reasons;
    EXPECT_EQ(c.result, is_header_suspicious(&h, reasons, c.maximum)) << c.headers.substr(0, 80);
    EXPECT_NE(std::string::npos, S(reasons).find(c.reason)) << S(reasons);
    if (c.result == 0) {
      EXPECT_TRUE(reasons.empty());
    }
  }
  CMfcMessage* tnef = NewMessage(WordsM(std::string("\x78\x9f\x3e\x22\x01\x00", 6)));
  CMfcString reasons;
  EXPECT_EQ(0, IsMessageHeaderSuspicious(tnef, reasons, 10));
  EXPECT_EQ(0, IsComponentHeaderSuspicious(tnef, reasons, 10));
  DeleteMessage(tnef);
  EXPECT_EQ("\"a.b\"[3]", S(MakeExcerpt(WordsM("a\x01"
                                               "b"))));
  EXPECT_EQ("\"" + std::string(24, 'x') + "~~~" + std::string(24, 'y') + "\"[60]",
            S(MakeExcerpt(WordsM(std::string(30, 'x') + std::string(30, 'y')))));
  EXPECT_EQ("a.b\tc", S(MaskNonPrintable(WordsM("a\x02"
                                                "b\tc"))));
}

TEST_F(WordsTest, DisclaimerAllowed) {
  struct Case {
    std::string headers;
    bool allowed;
  };
  const Case cases[] = {
      {"Content-Type: text/plain\r\n", true},
      {"", true},
      {"Content-Type: multipart/signed; boundary=b\r\n", false},
      {"Content-Type: application/pkcs7-mime\r\n", false},
      {"Content-Type: application/x-pkcs7-signature\r\n", false},
      {"Content-Type: message/partial; id=1\r\n", false},
      {"Content-Type: text/calendar\r\n", false},
      {"Content-Class: urn:content-classes:message\r\n", true},
      {"Content-Class: urn:content-classes:calendarmessage\r\n", false},
  };
  for (const Case& c : cases) {
    CMfcMessage* m = NewMessage(WordsM(c.headers + "\r\nbody\r\n"));
    EXPECT_EQ(c.allowed, ContentSubtype(m)) << c.headers;
    DeleteMessage(m);
  }
  EXPECT_TRUE(IsMessagePartial(WordsM("message/partial; number=2")));
  EXPECT_FALSE(IsMessagePartial(WordsM("message/rfc822")));
}

}  // namespace
}  // namespace velmoran::mime
