// Sender and recipient warnings: which templates a mail's results pick, who
// is warned and how (a notification mail, the mail turned into a warning,
// or a stopped mail replaced by one).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mime/tests/tnef_build.h"
#include "smtp-sink/scanner/tests/scanner_fixture.h"

namespace velmoran::smtpsink::test {
namespace {

CTemplateEntry Active(const std::string& name) {
  CTemplateEntry t;
  t.m_active = true;
  t.m_name = name;
  t.m_subject = name + " subject";
  t.m_body = name + " body for $NAME-OF-SENDER";
  return t;
}

// Every category's templates on, each named after it.
void AllTemplates(DirectionSettings& s) {
  s.VirusScanning.NotificationToSender = Active("virus-sender");
  s.VirusScanning.NotificationToRecipient = Active("virus-recipient");
  s.GraywareProcessing.NotificationToSender = Active("grayware-sender");
  s.GraywareProcessing.NotificationToRecipient = Active("grayware-recipient");
  s.ContentFilteringSettings.NotificationToSender = Active("content-sender");
  s.ContentFilteringSettings.NotificationToRecipient = Active("content-recipient");
  s.Security.ProblematicMailSenderTemplate = Active("nesting-sender");
  s.AttachFilteringSettings.NotificationToSender = Active("attach-sender");
  s.AttachFilteringSettings.NotificationToRecipient = Active("attach-recipient");
}

void StripPrograms(DirectionSettings& s) {
  s.stripAttachments = true;
  s.AttachFilteringSettings.AttachmentsToStrip = Patterns("Programs", "*.exe\n");
  s.actionOnDisallowedAttachments = 1;
}

// A mail whose message/rfc822 parts nest `depth` deep.
std::string Nested(int depth) {
  std::string head, tail;
  for (int i = 0; i < depth; ++i) {
    const std::string b = "n" + std::to_string(i);
    head += "Subject: level " + std::to_string(i) + "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
            b + "\"\r\n\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\ntext of level " + std::to_string(i) +
            "\r\n--" + b + "\r\nContent-Type: message/rfc822\r\n\r\n";
    tail = "\r\n--" + b + "--\r\n" + tail;
  }
  return "From: a@example.net\r\nTo: b@example.org\r\n" + head + "Subject: bottom\r\n\r\nthe bottom\r\n" + tail;
}

class CreateWarnings : public MessageScanner {
 protected:
  void SetUp() override {
    MessageScanner::SetUp();
    m_scan.warningSender = "postmaster@example.org";
  }
  // The envelope: the sender and the recipients.
  void Envelope(const char* sender, std::initializer_list<const char*> recipients) {
    m_info.sender.Set(sender);
    m_info.recipients.clear();
    for (const char* r : recipients) m_info.recipients.emplace_back(r);
  }
  Outcome RunAs(const std::string& mail, int direction = kInbound) {
    return Run(mail, m_scan, nullptr, direction, &m_info);
  }

  MessageScanSettings m_scan;
  MailMsgInfo m_info;
};

// Which templates a mail's findings pick and who gets them.
TEST_F(CreateWarnings, TheFirstCategoryFoundPicksTheTemplates) {
  struct Case {
    const char* what;
    std::function<void(DirectionSettings&)> tweak;
    int verdict;
    std::string mail;
    int direction;
    const char* sender;     // the notification's subject; null: none sent
    const char* recipient;  // the warning's body text; null: no warning
  } cases[] = {
      {"infection and a stripped program", StripPrograms, 1,
       Mail({{"a.bin", kPayload}, {"tool.exe", kPayload}}), kInbound, "virus-sender subject", "virus-recipient body"},
      {"stripped program only", StripPrograms, 0, Mail({{"tool.exe", kPayload}}), kInbound, "attach-sender subject",
       "attach-recipient body"},
      {"grayware", [](DirectionSettings&) {}, 6, Mail({{"a.bin", kPayload}}), kInbound, "grayware-sender subject",
       "grayware-recipient body"},
      // Mail nested too deeply is stopped (the baseline's action).
      {"inbound nesting only", [](DirectionSettings&) {}, 0, Nested(6), kInbound, nullptr, nullptr},
      {"outbound nesting only", [](DirectionSettings&) {}, 0, Nested(6), kOutbound, "nesting-sender subject", nullptr},
      {"inactive templates", [](DirectionSettings& s) { s.VirusScanning.NotificationToSender.m_active = false;
                                                       s.VirusScanning.NotificationToRecipient.m_active = false; },
       1, Mail({{"a.bin", kPayload}}), kInbound, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlankDirection settings;
    Baseline(settings);
    AllTemplates(settings);
    c.tweak(settings);
    m_use = &settings;
    m_wrapper = FakeWrapper();
    InProcess::Reset();
    InProcess::verdict = c.verdict;
    InProcess::text = c.verdict == 6 ? "Adware.Bar" : "Eicar-Test";
    Envelope("a@example.net", {"b@example.org", "c@example.org"});
    const Outcome o = RunAs(c.mail, c.direction);
    if (c.sender == nullptr) {
      EXPECT_TRUE(m_wrapper.sent.empty());
    } else {
      ASSERT_EQ(m_wrapper.sent.size(), 1u);
      EXPECT_EQ(m_wrapper.sent[0].from, "postmaster@example.org");
      EXPECT_EQ(m_wrapper.sent[0].to, "a@example.net");
      EXPECT_EQ(m_wrapper.sent[0].subject, c.sender);
      EXPECT_NE(m_wrapper.sent[0].body.find("for a@example.net"), std::string::npos) << m_wrapper.sent[0].body;
    }
    EXPECT_EQ(o.replaced, c.recipient != nullptr);
    if (c.recipient != nullptr) {
      mime::MessageHolder warning(mime::NewMessage(mime::CMfcString(o.text.data(), static_cast<uint32_t>(o.text.size()))));
      ASSERT_TRUE(warning.Get() != nullptr);
      ASSERT_EQ(mime::GetNumParts(warning.Get()), 2) << o.text;
      mime::CMfcString text;
      ASSERT_TRUE(mime::ExtractAttachmentToString(warning.Get(), 0, text));
      EXPECT_NE(std::string(text.data(), text.length()).find(c.recipient), std::string::npos) << o.text;
      EXPECT_TRUE(o.changed);
    }
  }
}

// Who the mail itself becomes a warning for: the sender who is its only
// recipient (no recipient warning then), the recipients of a stopped mail
// (without the original), and nobody when no warning can be built.
TEST_F(CreateWarnings, TheMailBecomesTheWarningOrStaysAsItWas) {
  struct Case {
    const char* what;
    const char* sender;
    std::initializer_list<const char*> recipients;
    std::function<void(DirectionSettings&)> tweak;
    bool reprocess;
    int action;
    bool replaced;
    const char* text;  // in the warning's text part
    int parts;         // of the warning
    size_t notifications;
    bool quarantineFails;  // neither commit nor spool takes the mail
  } cases[] = {
      {"sender mails himself",
       "a@example.net",
       {"A@Example.NET"},
       [](DirectionSettings&) {},
       false,
       kScanDeliver,
       true,
       "virus-sender body",
       2,
       0,
       false},
      {"stopped mail replaced",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings& s) { s.virusScanActionOnInfection = 2; },
       false,
       kScanDeliver,
       true,
       "virus-recipient body",
       1,
       1,
       false},
      {"stopped, no recipient template",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings& s) {
         s.virusScanActionOnInfection = 2;
         s.VirusScanning.NotificationToRecipient.m_active = false;
       },
       false,
       kScanStop,
       false,
       nullptr,
       0,
       1,
       false},
      {"reprocessed: recipients only",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings&) {},
       true,
       kScanDeliver,
       true,
       "virus-recipient body",
       2,
       0,
       false},
      {"reprocessed and stopped: nobody",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings& s) { s.virusScanActionOnInfection = 2; },
       true,
       kScanStop,
       false,
       nullptr,
       0,
       0,
       false},
      {"no address to write to",
       "<>",
       {"b@example.org"},
       [](DirectionSettings& s) { s.VirusScanning.NotificationToRecipient.m_active = false; },
       false,
       kScanDeliver,
       false,
       nullptr,
       0,
       0,
       false},
      // A mail whose quarantine copy could not be made is deferred as it
      // came: no warning takes its place and no notification goes out, so
      // its retry warns once. Stopped or cleaned alike.
      {"stopped, quarantine failed",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings& s) { s.virusScanActionOnInfection = 2; },
       false,
       kScanRetryLater,
       false,
       nullptr,
       0,
       0,
       true},
      {"stopped, no recipient template, quarantine failed",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings& s) {
         s.virusScanActionOnInfection = 2;
         s.VirusScanning.NotificationToRecipient.m_active = false;
       },
       false,
       kScanRetryLater,
       false,
       nullptr,
       0,
       0,
       true},
      {"stopped, sender mails himself, quarantine failed",
       "a@example.net",
       {"a@example.net"},
       [](DirectionSettings& s) { s.virusScanActionOnInfection = 2; },
       false,
       kScanRetryLater,
       false,
       nullptr,
       0,
       0,
       true},
      {"cleaned, quarantine failed",
       "a@example.net",
       {"b@example.org"},
       [](DirectionSettings&) {},
       false,
       kScanRetryLater,
       false,
       nullptr,
       0,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlankDirection settings;
    Baseline(settings);
    AllTemplates(settings);
    c.tweak(settings);
    m_use = &settings;
    m_wrapper = FakeWrapper();
    if (c.quarantineFails) m_wrapper.answer = E_FAIL;
    m_summary = MessageScanSummary();
    m_summary.reprocess = c.reprocess;
    InProcess::Reset();
    InProcess::verdict = 1;
    InProcess::text = "Eicar-Test";
    Envelope(c.sender, c.recipients);
    const Outcome o = RunAs(Mail({{"a.bin", kPayload}}));
    EXPECT_EQ(o.action, c.action);
    EXPECT_EQ(o.replaced, c.replaced);
    EXPECT_EQ(m_wrapper.sent.size(), c.notifications);
    if (!c.replaced) continue;
    mime::MessageHolder warning(mime::NewMessage(mime::CMfcString(o.text.data(), static_cast<uint32_t>(o.text.size()))));
    ASSERT_TRUE(warning.Get() != nullptr);
    EXPECT_EQ(mime::GetNumParts(warning.Get()), c.parts) << o.text;
    mime::CMfcString text;
    ASSERT_TRUE(mime::ExtractAttachmentToString(warning.Get(), 0, text));
    EXPECT_NE(std::string(text.data(), text.length()).find(c.text), std::string::npos) << o.text;
    // The mail's own addressing goes with the mail; the envelope routes a
    // warning that replaced it.
    EXPECT_EQ(o.text.find("To: b@example.org") != std::string::npos, c.parts == 2) << o.text;
  }
}

// A TNEF mail that goes on is warned inside a TNEF body of its own; a
// stopped one gets a MIME warning in its place.
TEST_F(CreateWarnings, ATnefMailIsWarnedInTnefUnlessStopped) {
  using namespace mime::testing;
  const std::string tnef =
      Stream(Record(1, 0x00069003, PropList({PropCounted(0x0037001F, Utf16("Quarterly report"))})) +
                 Attachment("a.bin", kPayload),
             0x1234);
  mime::CMfcString encoded;
  mime::EncodeBase64(mime::CMfcString(tnef.data(), static_cast<uint32_t>(tnef.size())), encoded);
  const std::string mail =
      "From: a@example.net\r\nTo: b@example.org\r\nSubject: Quarterly report\r\n"
      "x-ms-tnef-correlator: <abc@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
      "See the attachment.\r\n--b1\r\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      std::string(encoded.data(), encoded.length()) + "\r\n--b1--\r\n";
  for (int action : {1, 2}) {
    SCOPED_TRACE(action);
    BlankDirection settings;
    Baseline(settings);
    AllTemplates(settings);
    settings.virusScanActionOnInfection = action;
    m_use = &settings;
    InProcess::Reset();
    InProcess::verdict = 1;
    InProcess::text = "Eicar-Test";
    Envelope("a@example.net", {"b@example.org"});
    const Outcome o = RunAs(mail);
    ASSERT_TRUE(o.replaced) << o.text;
    EXPECT_EQ(o.action, kScanDeliver);
    mime::MessageHolder warning(mime::NewMessage(mime::CMfcString(o.text.data(), static_cast<uint32_t>(o.text.size()))));
    ASSERT_TRUE(warning.Get() != nullptr);
    const bool tnefWarning = o.text.find("Content-Type: application/ms-tnef; name=\"winmail.dat\"") != std::string::npos;
    EXPECT_EQ(tnefWarning, action == 1) << o.text;
    EXPECT_EQ(o.text.find("multipart/mixed") != std::string::npos, action == 2) << o.text;
  }
}

}  // namespace
}  // namespace velmoran::smtpsink::test
