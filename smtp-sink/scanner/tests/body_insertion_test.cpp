// Text appended to the plain and HTML bodies of MIME mail: the HTML
// placement on both character widths, the body string in a known and an
// unknown charset, single-part and multipart messages (which parts get the
// text, charset and transfer encoding, a new text part when there is none).
#include "smtp-sink/scanner/body_insertion.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/ops/message_ops.h"
#include "platform/text.h"

namespace velmoran::smtpsink {
namespace {

std::string S(const mime::CMfcString& s) { return std::string(s.data(), s.length()); }
mime::CMfcString M(const std::string& s) { return mime::CMfcString(s.data(), static_cast<uint32_t>(s.size())); }
std::u16string Wide(const std::string& utf8) { return plat::Utf8ToUtf16(utf8); }

// The disclaimer of these tests, with a character outside ASCII.
const std::u16string kText = u"Caf\u00e9 disclaimer";
const std::string kTextUtf8 = "Caf\xC3\xA9 disclaimer";

// A parsed message, deleted with the test.
struct BodyInsertionMail {
  explicit BodyInsertionMail(const std::string& text) : message(mime::NewMessage(M(text))) {}
  ~BodyInsertionMail() { mime::DeleteMessage(message); }
  std::string Text() const { return S(message->AsString()); }
  mime::CMfcMessage* message;
};

// The decoded body of part `index` of a written message, parsed again.
std::string PartBody(const std::string& text, int index) {
  BodyInsertionMail again(text);
  mime::CMfcString body;
  EXPECT_TRUE(mime::ExtractAttachmentToString(again.message, index, body)) << index;
  return S(body);
}

TEST(BodyInsertion, HtmlPlacementOnBothWidths) {
  struct Case {
    const char* body;
    const char* text;
    bool inserted;
    const char* result;
  };
  const Case cases[] = {
      {"<html><BODY bgcolor=white>Hi</body></html>", "X", true, "<html><BODY bgcolor=white>Hi<br>\r\nX</body></html>"},
      // Whichever end tag comes first, in any letter case.
      {"<p>a</p></HTML>\r\n<x></body>", "X", true, "<p>a</p><br>\r\nX</HTML>\r\n<x></body>"},
      {"<b>a</b></Body >", "X", true, "<b>a</b></Body ><HTML><br>\r\nX</HTML>"},
      // Neither end: the wrapped text goes to the end.
      {"plain</bod", "a\r\nb\n", true, "plain</bod<HTML><br>\r\na<br>\r\nb<br>\r\n</HTML>"},
      {"", "X", true, "<HTML><br>\r\nX</HTML>"},
      // Nothing to insert.
      {"<body></body>", "", false, "<body></body>"},
  };
  for (const Case& c : cases) {
    std::string narrow = c.body;
    EXPECT_EQ(InsertIntoHtmlBody(narrow, std::string(c.text)), c.inserted) << c.body;
    EXPECT_EQ(narrow, c.result) << c.body;
    std::u16string wide = Wide(c.body);
    EXPECT_EQ(InsertIntoHtmlBody(wide, Wide(c.text)), c.inserted) << c.body;
    EXPECT_EQ(plat::Utf16ToUtf8(wide), c.result) << c.body;
  }
}

TEST(BodyInsertion, TextBecomesHtmlLinesWithoutEscaping) {
  struct Case {
    const char* text;
    const char* html;
    size_t end;  // FindHtmlBodyEnd of the text
  };
  const Case cases[] = {
      {"a\r\nb\n", "<br>\r\na<br>\r\nb<br>\r\n", std::string::npos},
      {"", "", std::string::npos},
      {"x\r\r\ny<&", "<br>\r\nx<br>\r\ny<&", std::string::npos},
      {"\n", "<br>\r\n<br>\r\n", std::string::npos},
      {"a</x></bodY>", "<br>\r\na</x></bodY>", 5},
      {"</htm</html>", "<br>\r\n</htm</html>", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToHtml(std::string(c.text)), c.html) << c.text;
    EXPECT_EQ(plat::Utf16ToUtf8(TextToHtml(Wide(c.text))), c.html) << c.text;
    EXPECT_EQ(FindHtmlBodyEnd(std::string(c.text)), c.end) << c.text;
    EXPECT_EQ(FindHtmlBodyEnd(Wide(c.text)), c.end) << c.text;
  }
  EXPECT_EQ(WrapTextInHtml(std::string("a")), "<HTML><br>\r\na</HTML>");
  EXPECT_EQ(WrapTextInHtml(std::u16string(u"a")), u"<HTML><br>\r\na</HTML>");
}

TEST(BodyInsertion, BodyStringInKnownAndUnknownCharsets) {
  struct Case {
    const char* body;
    std::u16string text;
    int kind;
    uint32_t codePage;
    bool changed;
    std::string result;
  };
  const Case cases[] = {
      // A known code page: the body turns into UTF-8 with the text.
      {"caf\xE9\r\n", kText, 1, 28591, true, "caf\xC3\xA9\r\n" + kTextUtf8},
      {"<b>\xE9</b></body>", kText, 2, 1252, true, "<b>\xC3\xA9</b><br>\r\n" + kTextUtf8 + "</body>"},
      // Unknown: the body keeps its bytes, the text comes in the ANSI code page.
      {"caf\xE9\r\n", kText, 1, 0, true, "caf\xE9\r\n" + kTextUtf8},
      {"\xE9</html>", kText, 2, 0, true, "\xE9<br>\r\n" + kTextUtf8 + "</html>"},
      // Nothing to do.
      {"body", u"", 1, 1252, false, "body"},
      {"body", kText, 3, 1252, false, "body"},
      {"body", kText, 0, 0, false, "body"},
  };
  for (const Case& c : cases) {
    mime::CMfcString body(c.body);
    EXPECT_EQ(InsertTextIntoBodyString(body, c.text, c.kind, c.codePage), c.changed) << c.body << " " << c.kind;
    EXPECT_EQ(S(body), c.result) << c.body << " " << c.kind;
  }
}

TEST(BodyInsertion, SinglePartTextBodies) {
  struct Case {
    const char* name;
    std::string mail;
    bool changed;
    // Lines the written header holds, and the decoded body.
    std::vector<std::string> fields;
    std::string body;
  };
  const std::string kHead = "From: a@example.com\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const Case cases[] = {
      {"iso-8859-1 in 7bit becomes utf-8 in 8bit",
       kHead + "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 7bit\r\n\r\nHello\r\n",
       true,
       {"charset=\"utf-8\"", "Content-Transfer-Encoding: 8bit\r\n"},
       "Hello\r\n" + kTextUtf8},
      {"quoted-printable stays quoted-printable",
       kHead + "Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "caf=E9\r\n",
       true,
       {"charset=\"utf-8\"", "Content-Transfer-Encoding: quoted-printable\r\n"},
       "caf\xC3\xA9\r\n" + kTextUtf8},
      {"an unknown charset keeps its bytes and its parameter",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\ncaf\xE9\r\n",
       true,
       {"Content-Type: text/plain\r\n"},
       "caf\xE9\r\n" + kTextUtf8},
      {"HTML gets the text before its end",
       kHead + "Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
               "<html><body>Hi</body></html>\r\n",
       true,
       {"charset=\"utf-8\"", "Content-Transfer-Encoding: 8bit\r\n"},
       "<html><body>Hi<br>\r\n" + kTextUtf8 + "</body></html>\r\n"},
      {"without a transfer encoding nothing changes",
       kHead + "Content-Type: text/plain; charset=iso-8859-1\r\n\r\nHello\r\n",
       false,
       {"charset=iso-8859-1"},
       "Hello\r\n"},
  };
  for (const Case& c : cases) {
    BodyInsertionMail mail(c.mail);
    EXPECT_EQ(AddTextToSinglePartBody(mail.message, kText), c.changed) << c.name;
    const std::string written = mail.Text();
    if (!c.changed) {
      EXPECT_EQ(written, c.mail) << c.name;
    }
    for (const std::string& field : c.fields)
      EXPECT_NE(written.find(field), std::string::npos) << c.name << "\n" << written;
    EXPECT_EQ(PartBody(written, 0), c.body) << c.name << "\n" << written;
  }
}

TEST(BodyInsertion, ASinglePartAttachmentBecomesMultipartWithATextPart) {
  const std::string mail =
      "From: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
  BodyInsertionMail m(mail);
  ASSERT_TRUE(AddTextToSinglePartBody(m.message, kText));
  const std::string written = m.Text();

  BodyInsertionMail again(written);
  int32_t type = 0;
  int32_t subtype = 0;
  ASSERT_EQ(mime::GetMessageKind(again.message, &type, &subtype), mime::kKindMultipartMime) << written;
  EXPECT_EQ(subtype, mime::kSubMixed);
  ASSERT_EQ(mime::GetNumParts(again.message), 2) << written;
  mime::CMfcString partType;
  ASSERT_TRUE(mime::GetPartMimeType(again.message, 0, partType));
  EXPECT_EQ(S(partType), "application/pdf");
  EXPECT_EQ(PartBody(written, 0), "%PDF-1.4\n");
  EXPECT_NE(written.find("Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit\r\n"),
            std::string::npos)
      << written;
  EXPECT_EQ(PartBody(written, 1), kTextUtf8);
}

TEST(BodyInsertion, MultipartTextPartsAndTheAlternativeSearchOrder) {
  const std::string kHead = "From: a@example.com\r\nMIME-Version: 1.0\r\n";
  const std::string kMixed = "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n--out\r\n";
  const std::string kAlternative =
      "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
      "--in\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 7bit\r\n\r\nplain\r\n"
      "--in\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<p>html</p></body>\r\n"
      "--in--\r\n";
  const std::string kPdf =
      "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
  const std::string kTop =
      "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\ntop\r\n";
  const std::string kDeep =
      "Content-Type: multipart/alternative; boundary=\"deep\"\r\n\r\n--deep\r\n" + kAlternative + "--deep--\r\n";
  struct Case {
    const char* name;
    std::string mail;
    // The bodies of the text parts found, afterwards; empty: none found.
    std::string plain;
    std::string html;
    std::vector<std::string> kept;  // texts the written mail still holds
    int parts;                      // top-level parts afterwards
  };
  const Case cases[] = {
      // The HTML part has no charset and takes the message's.
      {"both parts of the alternative",
       kHead + kMixed + kAlternative + "--out\r\n" + kPdf + "--out--\r\n",
       // A part's text ends without a line break: the text starts a line.
       "plain\r\n" + kTextUtf8,
       "<p>html</p><br>\r\n" + kTextUtf8 + "</body>",
       {"JVBERi0xLjQK"},
       2},
      {"a top-level text part wins over the alternative",
       kHead + kMixed + kAlternative + "--out\r\n" + kTop + "--out--\r\n",
       "top\r\n" + kTextUtf8,
       "",
       {"\r\nplain\r\n--in", "<p>html</p></body>"},
       2},
      {"two alternative levels down nothing is found: a text part is added",
       kHead + kMixed + kPdf + "--out\r\n" + kDeep + "--out--\r\n",
       "",
       "",
       {"\r\nplain\r\n--in"},
       3},
  };
  for (const Case& c : cases) {
    BodyInsertionMail mail(c.mail);
    mime::CMfcEntity* plain = nullptr;
    mime::CMfcEntity* html = nullptr;
    EXPECT_EQ(FindTextBodyParts(mail.message, plain, html), !c.plain.empty() || !c.html.empty()) << c.name;
    ASSERT_TRUE(AddTextToMultiPartBody(mail.message, kText)) << c.name;
    for (auto [part, expected] : {std::pair{plain, c.plain}, std::pair{html, c.html}}) {
      if (expected.empty()) {
        EXPECT_EQ(part, nullptr) << c.name;
        continue;
      }
      ASSERT_NE(part, nullptr) << c.name;
      mime::CMfcString body;
      ASSERT_TRUE(mime::ExtractBodyPartToString(part, body)) << c.name;
      EXPECT_EQ(S(body), expected) << c.name;
      EXPECT_EQ(mime::GetCharsetParameter(part), "utf-8") << c.name;
      EXPECT_EQ(part->Headers()->ContentTransferEncoding()->AsEnum(), mime::kCte8bit) << c.name;
    }
    const std::string written = mail.Text();
    for (const std::string& text : c.kept)
      EXPECT_NE(written.find(text), std::string::npos) << c.name << "\n" << written;
    BodyInsertionMail again(written);
    ASSERT_EQ(mime::GetNumParts(again.message), c.parts) << c.name << "\n" << written;
    if (c.plain.empty() && c.html.empty()) {
      EXPECT_EQ(PartBody(written, c.parts - 1), kTextUtf8) << c.name;
    }
  }
}

TEST(BodyInsertion, NothingToInsertChangesNothing) {
  const std::string mail =
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
      "Content-Transfer-Encoding: 7bit\r\n\r\nHello\r\n";
  BodyInsertionMail m(mail);
  EXPECT_FALSE(AddTextToSinglePartBody(m.message, u""));
  EXPECT_FALSE(AddTextToMultiPartBody(m.message, u""));
  EXPECT_FALSE(AddTextToSinglePartBody(nullptr, kText));
  EXPECT_FALSE(AddTextToMultiPartBody(nullptr, kText));
  EXPECT_EQ(m.Text(), mail);
}

}  // namespace
}  // namespace velmoran::smtpsink
