// Content filtering and the disclaimer in the message scanner's walk: which
// text of which mail is matched, what a match does for each action, and
// which bodies get the disclaimer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/rtf_compressed.h"
#include "mime/tests/tnef_build.h"
#include "quarantine-client/reasons.h"
#include "smtp-sink/scanner/rtf_body.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"

namespace velmoran::smtpsink {
namespace {

using namespace test;  // NOLINT: the fixture's names

const char kHead[] = "From: a@example.net\r\nTo: b@example.org\r\n";

std::string SinglePart(const std::string& type, const std::string& body, const std::string& subject = "hello") {
  return std::string(kHead) + "Subject: " + subject + "\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + body + "\r\n";
}

// A multipart/mixed mail of whole parts (headers and body each).
std::string Multipart(const std::vector<std::string>& parts, const std::string& extraHeaders = "") {
  std::string m = std::string(kHead) + "Subject: hello\r\n" + extraHeaders +
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
  for (const std::string& p : parts) m += "--b1\r\n" + p + "\r\n";
  return m + "--b1--\r\n";
}

std::string TextPart(const std::string& text, const std::string& type = "text/plain") {
  return "Content-Type: " + type + "\r\n\r\n" + text;
}

// A winmail.dat stream whose RTF body is `rtf` (none when empty).
std::string TnefStream(const std::string& rtf) {
  using namespace mime::testing;
  std::vector<std::string> props{PropCounted(0x0037001F, Utf16("a bad subject here"))};
  if (!rtf.empty()) {
    const mime::CMfcString packed =
        mime::PackRtf(mime::CMfcString(rtf.data(), static_cast<uint32_t>(rtf.size())), true);
    props.push_back(PropCounted(mime::kPrRtfCompressed, std::string(packed.data(), packed.length())));
  }
  return Stream(Record(1, 0x00069003, PropList(props)));
}

std::string TnefPart(const std::string& rtf) {
  return "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\nContent-Disposition: attachment; "
         "filename=\"winmail.dat\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
         TnefStream(rtf);
}

// A multipart entity (Content-Type and body) of whole parts.
std::string Nested(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string m = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--";
}

// A winmail.dat whose body is plain text only (no compressed RTF).
std::string PlainTnefPart(const std::string& text) {
  using namespace mime::testing;
  return "Content-Type: application/ms-tnef; name=\"winmail.dat\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
         Stream(Record(1, 0x00018004, std::string("Hi\0", 3)) + Record(1, 0x0002800C, text + std::string(1, '\0')));
}

const char kRtfHead[] = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\pard ";

class ContentFilter : public MessageScanner {
 protected:
  void SetUp() override {
    MessageScanner::SetUp();
    auto& c = m_settings.ContentFilteringSettings;
    m_settings.filterContent = true;
    m_settings.actionOnDisallowedContent = 1;
    m_settings.contentFilterAdminNotification = 2;
    c.DisallowedKeywordsMessageText.compile(
        "forbidden words\nsecret\nGr\xC3\xB6\xC3\x9F"
        "e\n");
    c.DisallowedKeywordsMessageSubject.compile(
        "bad subject\nstra\xC3\x9F"
        "e\n");
  }
  // The reason of the one quarantine or result, "" when there is none.
  std::string ResultReason(NVMessageScanner& scanner) {
    std::string reason;
    scanner.results().ForEach(
        [](const scanclient::ScanResult& r, void* out, void*) { *static_cast<std::string*>(out) = r.m_threatName; },
        &reason, nullptr);
    return reason;
  }
};

// The text of a mail is matched body first, then the subject; its text
// parts wherever they nest, attached messages' bodies, TNEF bodies.
TEST_F(ContentFilter, TheTextIsMatchedBodyFirstWhereverItNests) {
  std::string deep, deepTags;
  for (int i = 0; i < 300; ++i) {
    deep += "<b>";
    deepTags += "{\\*\\htmltag <b>}";
  }
  // Over 10 MB of UTF-8 in one text node (the euro sign, 0x80 in
  // windows-1252): libxml2 halts there unless told otherwise.
  const std::string run(3'400'000, '\x80');
  const std::string uu = "text forbidden\r\n\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n\r\nwords and more\r\n";
  const std::string word = TextPart("it is a secret"), fine = TextPart("fine");
  mime::CMfcString encoded;
  mime::EncodeBase64(mime::CMfcString("the secret plan"), encoded);
  const std::string base64(encoded.data(), encoded.length());
  const std::string head = std::string(kHead) + "Subject: nested\r\nMIME-Version: 1.0\r\n";
  struct Case {
    const char* what;
    std::string mail;
    const char* where;  // "message body", "subject", or null: no match
  } cases[] = {
      {"plain body, any case", SinglePart("text/plain", "a SECRET plan"), "message body"},
      {"HTML body's visible text", SinglePart("text/html", "<html><body><p>my <b>SeCrEt</b></p></body></html>"),
       "message body"},
      {"HTML body's text past the parser's nesting limit", SinglePart("text/html", deep + "SECRETWORD"),
       "message body"},
      {"HTML in RTF past the nesting limit",
       Multipart({TextPart("fine"), TnefPart("{\\rtf1\\ansi\\fromhtml1 " + deepTags + "SECRETWORD}")}), "message body"},
      {"HTML body's text after a NUL in a tag",
       SinglePart("text/html", std::string("<html><body><p\0>SECRETWORD</p>", 30)), "message body"},
      {"HTML in RTF after a NUL in a tag",
       Multipart({TextPart("fine"), TnefPart("{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag <p\\'00>}SECRETWORD}")}),
       "message body"},
      {"HTML body's text after a 10 MB text run",
       SinglePart("text/html; charset=windows-1252", "<p>" + run + "</p><p>SECRETWORD</p>"), "message body"},
      {"HTML in RTF after a 10 MB text run",
       Multipart({TextPart("fine"), TnefPart("{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 {\\*\\htmltag <p>}" + run +
                                             "{\\*\\htmltag </p>}SECRETWORD}")}),
       "message body"},
      {"TNEF RTF body 300 groups deep",
       Multipart({TextPart("fine"),
                  TnefPart(std::string(kRtfHead) + std::string(300, '{') + "a secret" + std::string(300, '}') + "}")}),
       "message body"},
      {"HTML script is not text", SinglePart("text/html", "<html><script>secret()</script><p>hi</p></html>"), nullptr},
      {"subject", SinglePart("text/plain", "fine", "a Bad   Subject"), "subject"},
      {"UTF-8 encoded-word subject", SinglePart("text/plain", "fine", "=?UTF-8?Q?Gro=C3=9Fe_STRASSE?="), "subject"},
      {"ISO-8859-1 body",
       SinglePart("text/plain; charset=iso-8859-1",
                  "Gr\xF6\xDF"
                  "e"),
       "message body"},
      {"body and subject: the body", SinglePart("text/plain", "secret", "bad subject"), "message body"},
      {"a text with a file name is an attachment",
       Multipart({TextPart("fine"), TextPart("secret", "text/plain; name=\"a.txt\"")}), nullptr},
      {"attachment only",
       Multipart({TextPart("fine"),
                  "Content-Type: application/octet-stream\r\n"
                  "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\n"
                  "secret secret secret"}),
       nullptr},
      {"alternative parts",
       Multipart({"Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n" + TextPart("fine") +
                  "\r\n--b2\r\n" + TextPart("<p>secret</p>", "text/html") + "\r\n--b2--"}),
       "message body"},
      {"split across multipart parts", Multipart({TextPart("text forbidden"), TextPart("words and more")}), nullptr},
      {"joined pieces of a uuencoded mail", std::string(kHead) + "Subject: uu\r\n\r\n" + uu, "message body"},
      {"a mail without MIME structure", std::string(kHead) + "Subject: plain\r\n\r\nthe secret\r\n", "message body"},
      {"nested message: its body, not its subject",
       Multipart({TextPart("fine"),
                  "Content-Type: message/rfc822\r\n\r\nSubject: bad subject\r\n"
                  "Content-Type: text/plain\r\n\r\nsecret secret " +
                      std::string(100, 'x')}),
       "message body"},
      {"nested message's subject alone",
       Multipart({TextPart("fine"),
                  "Content-Type: message/rfc822\r\n\r\nSubject: bad subject\r\n"
                  "Content-Type: text/plain\r\n\r\nfine " +
                      std::string(100, 'x')}),
       nullptr},
      {"TNEF one level down", Multipart({TextPart("fine"), TnefPart(std::string(kRtfHead) + "a secret\\par}")}),
       "message body"},
      {"TNEF without a body: its subject", Multipart({TextPart("fine"), TnefPart("")}), "subject"},
      {"mixed in mixed", Multipart({fine, Nested("mixed", "n1", {fine, word})}), "message body"},
      {"mixed in alternative",
       head + Nested("alternative", "n1", {fine, Nested("mixed", "n2", {TextPart("<p>a secret</p>", "text/html")})}),
       "message body"},
      {"related, alternative, mixed",
       head + Nested("related", "n1", {Nested("alternative", "n2", {fine, Nested("mixed", "n3", {word})})}),
       "message body"},
      {"three levels", Multipart({fine, Nested("mixed", "n1", {fine, Nested("mixed", "n2", {word})})}), "message body"},
      {"attached message holding a nested multipart",
       Multipart({fine, "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nMIME-Version: 1.0\r\n" +
                            Nested("alternative", "n1", {fine, Nested("mixed", "n2", {fine, word})})}),
       "message body"},
      {"no Content-Type, a base64 body", head + "Content-Transfer-Encoding: base64\r\n\r\n" + base64, "message body"},
      {"a part without a Content-Type", Multipart({fine, "Content-Transfer-Encoding: base64\r\n\r\n" + base64}),
       "message body"},
      {"a plain body around a uuencoded file",
       std::string(kHead) + "Subject: uu\r\n\r\nthe secret\r\nbegin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n",
       "message body"},
      {"a word inside a yEnc block of a plain body, read as text",
       std::string(kHead) + "Subject: y\r\n\r\nfine\r\n=ybegin line=128 size=3 name=a.txt\r\nthe secret\r\n=yend\r\n",
       "message body"},
      {"a TNEF body given as plain text",
       Multipart({fine, PlainTnefPart("a secret in plain text, " + std::string(60, 'x'))}), "message body"},
      {"a TNEF body in a nested multipart",
       Multipart({fine, Nested("mixed", "n1", {PlainTnefPart("the secret, " + std::string(60, 'x'))})}),
       "message body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(c.mail, {}, &scanner);
    EXPECT_EQ(m_summary.bannedContentFound, c.where != nullptr);
    EXPECT_EQ(o.action, c.where != nullptr ? kScanStop : kScanDeliver);
    const std::string reason = ResultReason(*scanner);
    EXPECT_EQ(reason, c.where != nullptr ? std::string("Disallowed content in ") + c.where : "");
    EXPECT_EQ(Alerts(), c.where != nullptr ? std::vector<uint16_t>{500} : std::vector<uint16_t>{});
  }
}

// A header block that no empty line ends (a lone CR, a line of NUL, a line
// that is no field) ends where a lenient reader ends it: the text below it
// is the body, and its keyword is found.
TEST_F(ContentFilter, TheBodyBelowAHeaderBlockThatNoEmptyLineEndsIsMatched) {
  const std::string head = std::string(kHead) + "Subject: hello\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n";
  for (const std::string& separator : {std::string("\r"), std::string(1, '\0') + "\r\n", std::string()}) {
    SCOPED_TRACE(separator.size());
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    const Outcome o = Run(head + separator + "hello\r\nthis text holds SECRETWORD in it\r\nbye\r\n\r\n");
    EXPECT_TRUE(m_summary.bannedContentFound);
    EXPECT_EQ(o.action, kScanStop);
    Alerts();
  }
}

TEST_F(ContentFilter, TheActionDecidesStopAndQuarantine) {
  struct Case {
    int action;
    bool stop;
    bool quarantine;
  } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    m_settings.actionOnDisallowedContent = c.action;
    m_summary = MessageScanSummary();
    m_wrapper = FakeWrapper();
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(SinglePart("text/plain", "the  secret \r\n"), {}, &scanner);
    EXPECT_TRUE(m_summary.bannedContentFound);
    EXPECT_EQ(o.action, c.stop ? kScanStop : kScanDeliver);
    const std::string reason = "Disallowed content in message body, it matches 'secret' content filtering keyword";
    if (c.quarantine) {
      ASSERT_EQ(m_wrapper.quarantined.size(), 1u);
      EXPECT_EQ(m_wrapper.quarantined[0].reason, reason::kDisallowedContent);
      EXPECT_EQ(m_wrapper.quarantined[0].details, reason);
    } else {
      EXPECT_TRUE(m_wrapper.quarantined.empty());
    }
    // A result (for the warnings) only for a stopped mail: this host's
    // name, the whole mail's size, type 6.
    std::vector<scanclient::ScanResult> results;
    scanner->results().ForEach([](const scanclient::ScanResult& r, void* out,
                                  void*) { static_cast<std::vector<scanclient::ScanResult>*>(out)->push_back(r); },
                               &results, nullptr);
    ASSERT_EQ(results.size(), c.stop ? 1u : 0u);
    if (c.stop) {
      EXPECT_EQ(results[0].m_kind, kFindingBannedContent);
      EXPECT_EQ(results[0].m_objectName, NvLocalisedText(1014));
      EXPECT_EQ(results[0].m_actionText, NvLocalisedText(1009));
      EXPECT_EQ(results[0].m_quarantineId, c.quarantine ? "42" : NvLocalisedText(1003));
    }
    // The alert: sender, recipients, subject, action words, id, reason.
    ASSERT_EQ(m_alerts.Size(), 1u);
    auto alert = m_alerts.PopAlert(nullptr);
    EXPECT_EQ(alert->alertId, 500);
    EXPECT_EQ(alert->severity, 2u);
    ASSERT_EQ(alert->args.size(), 6u);
    EXPECT_EQ(alert->args[0].value_or(""), NvLocalisedText(1004));  // no envelope here
    EXPECT_EQ(alert->args[3].value_or(""), NvLocalisedText(c.stop ? 1009 : 1001));
    EXPECT_EQ(alert->args[5].value_or(""), reason);
  }
}

TEST_F(ContentFilter, OneMailIsReportedOnceAndOffOrNoListsMatchNothing) {
  // The top body and the TNEF body inside both match: one report.
  Run(Multipart({TextPart("secret"), TnefPart(std::string(kRtfHead) + "secret\\par}")}));
  EXPECT_EQ(Alerts(), std::vector<uint16_t>{500});

  m_summary = MessageScanSummary();
  m_settings.filterContent = false;
  EXPECT_EQ(Run(SinglePart("text/plain", "secret", "bad subject")).action, kScanDeliver);
  m_settings.filterContent = true;
  m_settings.ContentFilteringSettings.DisallowedKeywordsMessageText.compile("");
  m_settings.ContentFilteringSettings.DisallowedKeywordsMessageSubject.compile("");
  EXPECT_EQ(Run(SinglePart("text/plain", "secret", "bad subject")).action, kScanDeliver);
  EXPECT_FALSE(m_summary.bannedContentFound);
  EXPECT_TRUE(Alerts().empty());
}

class Disclaimer : public MessageScanner {
 protected:
  void SetUp() override {
    MessageScanner::SetUp();
    m_settings.addDisclaimer = true;
    m_settings.disclaimerText = "Disclaimer line one\nline two";
  }
};

TEST_F(Disclaimer, TheTopLevelBodyGetsItOnce) {
  struct Case {
    const char* what;
    std::string mail;
    const char* expected;  // a text of the result, or null: unchanged
  } cases[] = {
      {"plain", SinglePart("text/plain; charset=us-ascii", "Hello"), "Hello\r\nDisclaimer line one"},
      {"HTML", SinglePart("text/html; charset=us-ascii", "<html><body>Hi</body></html>"),
       "Hi<br>\r\nDisclaimer line one<br>\r\nline two</body>"},
      {"multipart", Multipart({TextPart("Hello")}), "Disclaimer line one"},
      {"no MIME structure", std::string(kHead) + "Subject: s\r\n\r\nHello\r\n", "Disclaimer line one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_summary = MessageScanSummary();
    std::unique_ptr<NVMessageScanner> scanner;
    const Outcome o = Run(c.mail, {}, &scanner);
    EXPECT_TRUE(o.changed);
    EXPECT_NE(o.text.find(c.expected), std::string::npos) << o.text;
    EXPECT_TRUE(scanner->properties().hasDisclaimer);
    // A mail that carries the mark gets nothing more.
    const Outcome again = Run(o.text);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.text, o.text);
  }
}

TEST_F(Disclaimer, ATnefBodyGetsItInItsRtf) {
  const std::string mail = Multipart({TextPart("Hello"), TnefPart(std::string(kRtfHead) + "Hello\\par}")},
                                     "X-MS-TNEF-Correlator: <abc@example.net>\r\n");
  const Outcome o = Run(mail);
  ASSERT_TRUE(o.changed);
  // The RTF of the TNEF part now holds the text.
  mime::MessageHolder message(mime::NewMessage(mime::CMfcString(o.text.data(), static_cast<uint32_t>(o.text.size()))));
  mime::CMfcString tnefBytes;
  ASSERT_TRUE(mime::ExtractAttachmentToString(message.Get(), 1, tnefBytes));
  mime::CMfcTnefMessage tnef(tnefBytes, nullptr);
  mime::CMfcString packed;
  tnef.GetProperty(mime::kPrRtfCompressed, packed);
  std::u16string text;
  ASSERT_TRUE(GetANSIBodyFromRTF(packed, text));
  const std::string utf8 = plat::Utf16ToUtf8(text);
  EXPECT_NE(utf8.find("Hello"), std::string::npos) << utf8;
  EXPECT_NE(utf8.find("Disclaimer line one"), std::string::npos) << utf8;
  // Without the correlator the part is no TNEF body of this mail: the
  // stream stays as it was and the text goes into a new part.
  const std::string stream = TnefStream(std::string(kRtfHead) + "Hello\\par}");
  const Outcome without = Run(Multipart({TnefPart(std::string(kRtfHead) + "Hello\\par}")}));
  EXPECT_NE(without.text.find(stream), std::string::npos);
  EXPECT_NE(without.text.find("Disclaimer line one"), std::string::npos);
}

}  // namespace
}  // namespace velmoran::smtpsink
