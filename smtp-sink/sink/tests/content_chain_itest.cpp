// Content filtering and the disclaimer on the whole mail path (Postfix,
// inetinfo with libnvsmtphk.so, nvavsd, vlt). The organisation here is
// corp.test, so every mail to the Maildirs of example.test is outbound:
// plain, HTML and TNEF bodies arrive with the disclaimer, and a mail whose
// subject holds a listed keyword is stopped and quarantined whole.
#include <gtest/gtest.h>

#include <string>

#include "foundation/policy/product_oids.h"
#include "lib/quarantine/interface/quarantine_manager.h"
#include "mime/ops/message_ops.h"
#include "mime/rtf_compressed.h"
#include "mime/tests/tnef_build.h"
#include "mime/tnef_message.h"
#include "platform/text.h"
#include "smtp-sink/scanner/rtf_body.h"
#include "smtp-sink/sink/tests/chain_test.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace t = velmoran::oid::transport;
using namespace velmoran::smtpsink::test;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;

constexpr int kDeliveryMs = 30000;
constexpr const char* kDisclaimer = "Disclaimer of corp.test, line one";

std::string MailOf(const std::string& subject, const std::string& contentFields, const std::string& body) {
  return "From: bob@corp.test\r\nTo: ann@example.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
         "@chain.test>\r\nMIME-Version: 1.0\r\n" + contentFields + "\r\n" + body + "\r\n";
}

// A winmail.dat whose compressed RTF body says `text`.
std::string Winmail(const std::string& text) {
  using namespace mime::testing;
  const std::string rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}\\pard " + text + "\\par}";
  const mime::CMfcString packed = mime::PackRtf(mime::CMfcString(rtf.data(), static_cast<uint32_t>(rtf.size())), true);
  return Stream(Record(1, 0x00069003,
                       PropList({PropCounted(mime::kPrRtfCompressed, std::string(packed.data(), packed.length()))})));
}

// The text of the RTF body of the winmail.dat in a delivered mail.
std::string WinmailText(const std::string& mail) {
  mime::MessageHolder message(mime::NewMessage(mime::CMfcString(mail.data(), static_cast<uint32_t>(mail.size()))));
  for (int32_t i = 0; i < mime::GetNumParts(message.Get()); ++i) {
    mime::CMfcString bytes;
    if (!mime::ExtractAttachmentToString(message.Get(), i, bytes) || bytes.length() < 4 ||
        std::string(bytes.data(), 4) != std::string("\x78\x9F\x3E\x22", 4)) {
      continue;
    }
    mime::CMfcTnefMessage tnef(bytes, nullptr);
    mime::CMfcString packed;
    tnef.GetProperty(mime::kPrRtfCompressed, packed);
    std::u16string text;
    if (GetANSIBodyFromRTF(packed, text)) return plat::Utf16ToUtf8(text);
  }
  return {};
}

class ContentChain : public ChainSuite {
 protected:
  static void SetUpTestSuite() {
    StartChain({"ann"}, std::string(velmoran::oid::kInternalDomains) + " = \"corp.test\"\n" +
                            velmoran::oid::kFileListsTable +
                            " = table\n"
                            "| 1, \"Chain Subjects\", 0, \"confidential project\\n\"\n" +
                            Outbound(t::kAddDisclaimer) + " = 1\n" + Outbound(t::kDisclaimerText) + " = \"" +
                            kDisclaimer + "\\nline two\"\n" + Outbound(t::kFilterContent) + " = 1\n" +
                            Outbound(t::kDisallowedKeywordsMessageSubject) + " = \"Chain Subjects\"\n" +
                            Outbound(t::kActionOnDisallowedContent) + " = 2\n");
  }

  static void Send(const std::string& mail) {
    std::string why;
    ASSERT_TRUE(chain->Send(LoopMail{"bob@corp.test", {"ann@example.test"}, mail, kIntranetClient, ""}, why)) << why;
  }
};

TEST_F(ContentChain, OutboundBodiesGetTheDisclaimerAndAForbiddenSubjectStopsTheMail) {
  Send(MailOf("plain", "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n",
              "marker plain"));
  Send(MailOf("html", "Content-Type: text/html; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n",
              "<html><body><p>marker html</p></body></html>"));
  Send(MailOf("tnef", "X-MS-TNEF-Correlator: <tnef@chain.test>\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n",
              "--b1\r\nContent-Type: application/ms-tnef; name=\"winmail.dat\"\r\nContent-Disposition: attachment; "
              "filename=\"winmail.dat\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                  containers::test::Base64(Winmail("marker tnef")) + "\r\n--b1--"));
  Send(MailOf("about the Confidential   Project", "Content-Type: text/plain\r\n", "marker forbidden"));

  const std::string plain = chain->WaitForDelivered("ann", "marker plain", kDeliveryMs);
  EXPECT_NE(plain.find(std::string("marker plain\r\n") + kDisclaimer + "\r\nline two"), std::string::npos) << plain;
  EXPECT_NE(plain.find("8bit"), std::string::npos) << plain;
  const std::string html = chain->WaitForDelivered("ann", "marker html", kDeliveryMs);
  EXPECT_NE(html.find(std::string("<br>\r\n") + kDisclaimer + "<br>\r\nline two</body>"), std::string::npos) << html;
  const std::string tnef = chain->WaitForDelivered("ann", "Subject: tnef", kDeliveryMs);
  const std::string text = WinmailText(tnef);
  EXPECT_NE(text.find("marker tnef"), std::string::npos) << text;
  EXPECT_NE(text.find(kDisclaimer), std::string::npos) << text;

  std::vector<velmoran::test::MailChain::QuarantineRow> rows;
  ASSERT_TRUE(Eventually([&] { return !(rows = chain->QuarantineRows("about the Confidential   Project")).empty(); },
                         std::chrono::milliseconds(kDeliveryMs)))
      << chain->Trace();
  EXPECT_EQ(rows[0].reason, BannedContent);
  EXPECT_TRUE(chain->WaitForDelivered("ann", "marker forbidden", 2000).empty());
}

}  // namespace
}  // namespace velmoran::smtpsink
