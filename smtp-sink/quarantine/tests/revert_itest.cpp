// Quarantined items put back into the mail flow by the sink, with the
// settings from a real agent, a quarantine manager served from the test for
// the reports, the host's mail-message objects and a server double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/text/lang.h"
#include "foundation/text/loaded_texts.h"
#include "mime/codec.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "quarantine-client/mark/release_mark.h"
#include "lib/pickup/pickup.h"
#include "quarantine-client/release/release_compose.h"
#include "quarantine-client/tests/client_support.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/message/tests/server_double.h"
#include "smtp-sink/quarantine/message_metadata.h"
#include "smtp-sink/quarantine/revert.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/agent/agent_env.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using exchange::mailmsg::MailMessage;
using plat::com::ComPtr;

constexpr uint64_t kId = 4711;
constexpr char kNotifier[] = "quarantine@example.test";
const std::string kStoredMail =
    "From: a@x.test\r\nTo: b@y.test\r\nDate: Mon, 1 Jan 2001 00:00:00 +0000\r\nMessage-ID: <1@x.test>\r\n"
    "Subject: Invoice\r\n\r\nbody\r\n";

ComPtr<MailMessage> Message(const std::string& sender, std::vector<std::string> recipients,
                            const std::string& content, std::vector<std::pair<DWORD, std::string>> properties = {}) {
  ComPtr<MailMessage> m;
  exchange::mailmsg::Envelope env{sender, std::move(recipients), std::move(properties)};
  EXPECT_EQ(MailMessage::Create(env, std::vector<BYTE>(content.begin(), content.end()), nullptr, {}, &m), S_OK);
  return m;
}

std::string Content(MailMessage* m) {
  DWORD size = 0;
  m->GetContentSize(&size);
  std::string text(size, '\0');
  DWORD read = 0;
  m->ReadContent(0, size, &read, reinterpret_cast<BYTE*>(text.data()));
  return text;
}

std::string Text(IMailMsgProperties* m, DWORD id) {
  char text[4096];
  return SUCCEEDED(m->GetStringA(id, sizeof text, text)) ? text : "<absent>";
}

DWORD Product(IMailMsgProperties* m, DWORD index) {
  DWORD value = 0;
  return GetProductDWORD(m, index, &value) ? value : 0xFFFFFFFF;
}

// "smtp|x500|ex:address" per recipient of a message.
std::vector<std::string> Recipients(MailMessage* m) {
  std::vector<std::string> out;
  DWORD count = 0;
  m->Count(&count);
  for (DWORD i = 0; i < count; ++i) {
    std::string line;
    for (DWORD id : {IMMPID_RP_ADDRESS_SMTP, IMMPID_RP_ADDRESS_X500, IMMPID_RP_LEGACY_EX_DN}) {
      char text[512];
      if (id != IMMPID_RP_ADDRESS_SMTP) line += "|";
      if (SUCCEEDED(m->GetStringA(i, id, sizeof text, text))) line += text;
    }
    out.push_back(line);
  }
  return out;
}

std::string Header(const std::string& text, const std::string& name) {
  size_t at = text.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 4;
  size_t end = at;
  while ((end = text.find("\r\n", end)) != std::string::npos && end + 2 < text.size() &&
         (text[end + 2] == '\t' || text[end + 2] == ' '))
    end += 2;
  return text.substr(at, end - at);
}

class RevertTest : public client_test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    ASSERT_TRUE(velmoran::test::Set(velmoran::oid::kMibVersion, "1"));
    ASSERT_TRUE(velmoran::test::Import(
        m_root.path().string(), std::string(velmoran::oid::kNotificationSenderAddress) + " = \"" + kNotifier + "\"\n" +
                                    velmoran::oid::kQuarantineStoragePath + " = \"" + (m_root / "store").string() +
                                    "\"\n" + velmoran::oid::kMessageTemplatesTable +
                                    " = table\n"
                                    "| 1, \"Default Released Quarantine Message\", \"Released: $AFFECTED-FILENAME\", "
                                    "\"The attachment $AFFECTED-FILENAME was $TAKEN-ACTION from item "
                                    "$QUARANTINE-ID.\\r\\n\"\n"));
    m_session = std::make_unique<velmoran::test::Session>();
    m_settings = std::make_unique<::CSettings>(m_session.get());
    m_settings->setReadErrorCallback([](const char*, int32_t) {});
    ASSERT_TRUE(m_settings->read(false));
    ASSERT_FALSE(m_settings->getReturnedQuarantineMessageTemplate().m_body.empty());
    ASSERT_TRUE(initLangSupport() && setUserLanguage(velmoran::oid::kProductArea, "eng"));
    ASSERT_TRUE(NvLoadLocalisedTexts(kServiceTextRanges));
    fs::create_directories(m_root / "store");
    chmod((m_root / "store").c_str(), 0700);
    m_stored = (m_root / "store/0000000000004711.bin").string();
    velmoran::pickup::test::ResetCaches();
    velmoran::mark::test::ForgetKey();
    StartManager();
    QuarantineClientOptions options{false, true, m_settings.get()};
    ASSERT_TRUE(CreateQuarantineManager(options));
    m_request = Message(kNotifier, {kNotifier}, "Subject: NVAVAG4MSE internal request\r\n\r\nx\r\n");
  }
  void TearDown() override {
    ClientTest::TearDown();
    m_settings.reset();
    m_session.reset();
    termLangSupport();
    velmoran::mark::test::ForgetKey();
  }

  void Store(const std::string& content) {
    std::ofstream(m_stored, std::ios::binary) << content;
    chmod(m_stored.c_str(), 0600);
  }

  // The request bag: storage path, forward list, then the item's metadata.
  static CPropertyBag Request(uint32_t type, const std::string& path, const std::string& forward,
                              CPropertyBag& metadata) {
    CPropertyBag bag;
    bag.Init();
    bag.SetType(type);
    bag.AddStringW(idx_OBJECT_STORAGE_PATH, path);
    if (!forward.empty()) bag.AddStringW(idx_ALTERN_RECIPIENTS, forward);
    uint32_t id = 0, size = 0;
    for (const uint8_t* v = metadata.GetFirst(id, size); v != nullptr; v = metadata.GetNext(id, size))
      bag.AddProperty(id, v, size);
    return bag;
  }

  // A mail request for a stored mail whose recipients at `delivered` were done.
  CPropertyBag MailRequest(const std::vector<DWORD>& delivered, const std::string& forward = "",
                           const std::string& path = "") {
    auto original = Message("a@x.test", {"b@y.test", "c@y.test"}, kStoredMail,
                            {{IMMPID_MP_HELO_DOMAIN, "mx.x.test"}, {IMMPID_MP_RFC822_MSG_ID, "<1@x.test>"}});
    for (DWORD i : delivered) original->PutDWORD(i, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED);
    CPropertyBag metadata;
    EXPECT_EQ(BuildMessageMetadataBag(original.get(), metadata), S_OK);
    return Request(SPOOL_OBJ_MAIL, path.empty() ? m_stored : path, forward, metadata);
  }

  CPropertyBag AttachmentRequest(const std::string& name, const std::string& recipients, const std::string& forward) {
    VLT_QUARANTINE_ATTACHMENT_INFO record;
    record.objectId = name;
    record.reasonDetails = "Worm.Test";
    record.attachmentSize = 9;
    record.sender = "mallory@example.net";
    record.recipients = recipients;
    record.subject = "Your invoice";
    CPropertyBag metadata;
    AttachmentInfoToBag(record, metadata);
    return Request(SPOOL_OBJ_ATTACH, m_stored, forward, metadata);
  }

  HRESULT Revert(uint32_t reqType, uint32_t objType, CPropertyBag& bag) {
    VltRequestHeader header;
    header.quarantineId = kId;
    header.reqType = reqType;
    header.objType = objType;
    CQarantManagerGuard guard;
    return RevertQuarantinedObject(header, bag, m_request.get(), &m_server2, guard.get());
  }

  static std::string Report(HRESULT status) {
    return "completed " + std::to_string(kId) + " " + std::to_string(static_cast<int32_t>(status)) + " ";
  }

  velmoran::test::AgentService m_agent;
  std::unique_ptr<velmoran::test::Session> m_session;
  std::unique_ptr<::CSettings> m_settings;
  std::string m_stored;
  ComPtr<MailMessage> m_request;
  test::ServerDouble m_server2;
};

// A mail comes back with a new marked Message-ID and Date, its stored
// properties and its undelivered recipients, and is left for the sink to
// report when it passes; only a release may pass unscanned.
TEST_F(RevertTest, MailIsResubmittedWithANewIdentityAndItsOpenRecipients) {
  Store(kStoredMail);
  for (uint32_t reqType : {VLT_REQ_RELEASE, VLT_REQ_REPROCESS}) {
    SCOPED_TRACE(reqType);
    m_server2.submitted.clear();
    CPropertyBag bag = MailRequest({0});
    ASSERT_EQ(Revert(reqType, SPOOL_OBJ_MAIL, bag), S_OK);
    ASSERT_EQ(m_server2.submitted.size(), 1u);
    MailMessage* m = m_server2.submitted[0].get();
    const std::string text = Content(m);
    const std::string id = Header(text, "Message-ID");
    EXPECT_EQ(Text(m, IMMPID_MP_RFC822_MSG_ID), id);
    uint64_t qid = 0;
    EXPECT_TRUE(mark::VerifyReleasedMessageId(id, "a@x.test", GetClusterInstanceId(), &qid)) << id;
    EXPECT_EQ(qid, kId);
    EXPECT_EQ(text.find("<1@x.test>"), std::string::npos);
    EXPECT_NE(Header(text, "Date"), "Mon, 1 Jan 2001 00:00:00 +0000");
    EXPECT_EQ(text.substr(text.size() - 10), "\r\n\r\nbody\r\n");
    EXPECT_EQ(Text(m, IMMPID_MP_HELO_DOMAIN), "mx.x.test");
    EXPECT_EQ(Text(m, IMMPID_MP_SENDER_ADDRESS_SMTP), "a@x.test");
    EXPECT_EQ(Recipients(m), std::vector<std::string>{"c@y.test||"});
    EXPECT_EQ(Product(m, kPropRecreated), 1u);
    EXPECT_EQ(Product(m, kPropRecreatedKind), kRecreatedMail);
    EXPECT_EQ(Product(m, kPropReleased), reqType == VLT_REQ_RELEASE ? 1u : 0xFFFFFFFFu);
    DWORD kind = 0;
    uint64_t released = 0;
    EXPECT_TRUE(IsReleasedFromQuarantine(m, kind, false, released));
    EXPECT_EQ(kind, kRecreatedMail);
    EXPECT_EQ(released, kId);
  }
  EXPECT_TRUE(m_manager->Reports().empty());
}

// Only message properties come back from a stored bag: an id beyond them,
// such as the product property that lets a mail pass unscanned, does not.
TEST_F(RevertTest, StoredBagPutsBackMessagePropertiesOnly) {
  Store(kStoredMail);
  const DWORD releasedId = exchange::mailmsg::kFirstAllocatedPropId + kPropReleased;
  CPropertyBag properties;
  properties.Init();
  properties.SetType(kMessagePropertiesBagType);
  properties.AddStringA(IMMPID_MP_HELO_DOMAIN, "mx.x.test");
  properties.AddDword(releasedId, 1);
  properties.AddDword(kLastMessageProperty + 1, 1);
  CPropertyBag metadata;
  metadata.Init();
  metadata.SetType(SPOOL_OBJ_MAIL);
  metadata.AddProperty(kMessagePropertiesBagType, properties.GetBag(), properties.GetSize());
  CPropertyBag bag = Request(SPOOL_OBJ_MAIL, m_stored, "<f@z.test>", metadata);
  ASSERT_EQ(Revert(VLT_REQ_REPROCESS, SPOOL_OBJ_MAIL, bag), S_OK);
  ASSERT_EQ(m_server2.submitted.size(), 1u);
  MailMessage* m = m_server2.submitted[0].get();
  EXPECT_EQ(Text(m, IMMPID_MP_HELO_DOMAIN), "mx.x.test");
  EXPECT_EQ(Product(m, kPropReleased), 0xFFFFFFFFu);
  DWORD value = 0;
  EXPECT_FALSE(SUCCEEDED(m->GetDWORD(kLastMessageProperty + 1, &value)));
}

// Nothing goes out without a recipient, which is reported at once. A copy
// the host did not take is not reported at all, not even what the routing
// sink said on its way: the request is to wait for a retry.
TEST_F(RevertTest, NoRecipientIsReportedAndARefusedCopyNotAtAll) {
  Store(kStoredMail);
  CPropertyBag done = MailRequest({0, 1});
  EXPECT_EQ(Revert(VLT_REQ_RELEASE, SPOOL_OBJ_MAIL, done), VltProcessStatus::CannotBeDelivered);
  EXPECT_TRUE(m_server2.submitted.empty());
  m_server2.answer = MakeHr(0x8007000Eu);
  m_server2.onSubmit = [](IMailMsgProperties*) { EXPECT_TRUE(HoldReport(kId, true, 0, nullptr)); };
  for (uint32_t type : {SPOOL_OBJ_MAIL, SPOOL_OBJ_ATTACH}) {
    CPropertyBag open = type == SPOOL_OBJ_MAIL ? MailRequest({}) : AttachmentRequest("a.exe", "<b@y.test>", "");
    EXPECT_EQ(Revert(VLT_REQ_RELEASE, type, open), kRevertTryLater);
  }
  EXPECT_EQ(m_manager->Reports(), (std::vector<std::string>{Report(VltProcessStatus::CannotBeDelivered)}));
  EXPECT_FALSE(HoldReport(kId, true, 0, nullptr)) << "no report is held outside a submission";
}

// What the routing sink reports on the copy's way (a release, a reprocess's
// outcome) is held while the copy is submitted and sent once the host has
// taken it, in place of the revert's own report.
TEST_F(RevertTest, AReportOnTheCopysWayIsSentOnceTheHostTookIt) {
  Store(kStoredMail);
  const int32_t notReprocessed = VltProcessStatus::InternalError;
  size_t before = 0;
  m_server2.onSubmit = [&](IMailMsgProperties*) {
    EXPECT_EQ(m_manager->Reports().size(), before) << "nothing reported before the host answered";
    EXPECT_TRUE(HoldReport(kId, true, notReprocessed, "Worm.Test"));
  };
  CPropertyBag mail = MailRequest({});
  EXPECT_EQ(Revert(VLT_REQ_REPROCESS, SPOOL_OBJ_MAIL, mail), S_OK);
  before = 1;
  CPropertyBag attachment = AttachmentRequest("a.exe", "<b@y.test>", "");
  EXPECT_EQ(Revert(VLT_REQ_REPROCESS, SPOOL_OBJ_ATTACH, attachment), S_OK);
  const std::string held = Report(notReprocessed) + "Worm.Test";
  EXPECT_EQ(m_manager->Reports(), (std::vector<std::string>{held, held}));
}

// A forward list replaces the stored recipients: "ex:" and "x500:" forms go
// under their own ids.
TEST_F(RevertTest, ForwardListTakesEveryAddressForm) {
  Store(kStoredMail);
  CPropertyBag bag = MailRequest({}, "<f@z.test> <EX:/o=Org/cn=joe> <cn=Ann,OU=Users>");
  ASSERT_EQ(Revert(VLT_REQ_RELEASE, SPOOL_OBJ_MAIL, bag), S_OK);
  ASSERT_EQ(m_server2.submitted.size(), 1u);
  EXPECT_EQ(Recipients(m_server2.submitted[0].get()),
            (std::vector<std::string>{"f@z.test||", "||/o=Org/cn=joe", "|cn=Ann,OU=Users|"}));
}

// An attachment comes back in a new mail from the notification sender: the
// template's text, then the stored bytes under its name ("noname" when it
// has none), To folded before column 100 and without the x500 form.
TEST_F(RevertTest, AttachmentComesBackInANewMail) {
  const std::string bytes("MZ\x90\0\r\n.\r\n", 9);
  Store(bytes);
  std::string stored;
  for (int i = 0; i < 8; ++i) stored += "<recipient" + std::to_string(i) + "@example.test> ";
  stored += "<cn=Ann,OU=Users>";
  struct Case {
    std::string name, forward;
    size_t recipients;
    std::string filename;
  } cases[] = {{"invoice.pdf.exe", "", 9, "invoice.pdf.exe"}, {"", "<f@z.test>", 1, "noname"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    m_server2.submitted.clear();
    CPropertyBag bag = AttachmentRequest(c.name, stored, c.forward);
    ASSERT_EQ(Revert(VLT_REQ_RELEASE, SPOOL_OBJ_ATTACH, bag), S_OK);
    ASSERT_EQ(m_server2.submitted.size(), 1u);
    MailMessage* m = m_server2.submitted[0].get();
    const std::string text = Content(m);
    EXPECT_EQ(Header(text, "From"), kNotifier);
    if (!c.name.empty()) {
      EXPECT_NE(text.find("The attachment " + c.name + " was "), std::string::npos) << text;
    }
    EXPECT_NE(text.find("name=\"" + c.filename + "\""), std::string::npos);
    const size_t body = text.find("\r\n\r\n", text.find("application/octet-stream"));
    mime::CMfcString decoded;
    mime::DecodeBase64(mime::CMfcString(text.substr(body + 4, text.find("\r\n--", body) - body - 4).c_str()),
                       decoded);
    EXPECT_EQ(std::string(decoded.data(), decoded.length()), bytes);
    EXPECT_EQ(Recipients(m).size(), c.recipients);
    EXPECT_EQ(Product(m, kPropRecreatedKind), kRecreatedAttachment);
    const std::string to = Header(text, "To");
    EXPECT_EQ(to.find("cn=Ann"), std::string::npos);
    if (c.forward.empty()) {
      EXPECT_EQ(Recipients(m).back(), "|cn=Ann,OU=Users|");
      // The fold stands before the first address that would start at 100.
      const size_t fold = to.find("\r\n\t");
      ASSERT_NE(fold, std::string::npos) << to;
      EXPECT_GE(4 + fold, 100u);
      EXPECT_LT(4 + fold - 2 - std::string("recipient0@example.test").size(), 100u);
      EXPECT_EQ(Text(m, IMMPID_MP_RFC822_TO_ADDRESS), to);
    }
  }
  EXPECT_EQ(m_manager->Reports(), (std::vector<std::string>{Report(S_OK), Report(S_OK)}));
}

// Only a regular file of this service below the store or the working
// directory is read; anything else is reported as a missing stored file.
TEST_F(RevertTest, StoredFileOutsideOrNotOursIsRefused) {
  Store(kStoredMail);
  fs::create_directories(m_root / "elsewhere");
  const std::string outside = (m_root / "elsewhere/x.eml").string();
  std::ofstream(outside) << kStoredMail;
  const std::string link = (m_root / "store/link.eml").string();
  fs::create_symlink(outside, link);
  const std::string open = (m_root / "store/open.eml").string();
  std::ofstream(open) << kStoredMail;
  chmod(open.c_str(), 0666);
  for (const std::string& path : {(m_root / "store/missing.eml").string(), outside, link, open}) {
    SCOPED_TRACE(path);
    CPropertyBag bag = MailRequest({}, "", path);
    EXPECT_EQ(Revert(VLT_REQ_RELEASE, SPOOL_OBJ_MAIL, bag), VltProcessStatus::SourceFileNotFound);
  }
  EXPECT_TRUE(m_server2.submitted.empty());
  EXPECT_EQ(m_manager->Reports().size(), 4u);
}

// Recognition: the product properties alone, or a release mark of this
// installation for the envelope sender, which then marks the mail released.
TEST_F(RevertTest, ReleasedMailIsRecognisedByItsPropertiesOrItsMark) {
  DWORD kind = 0;
  uint64_t id = 0;
  auto recreated = Message("a@x.test", {"b@y.test"}, "Subject: x\r\n\r\nx\r\n");
  PutProductDWORD(recreated.get(), kPropRecreated, 1);
  PutProductDWORD(recreated.get(), kPropRecreatedKind, kRecreatedMail);
  PutProductStringW(recreated.get(), NVAV4MSE_MPROP_QID, u"4711");
  EXPECT_TRUE(IsReleasedFromQuarantine(recreated.get(), kind, true, id));
  EXPECT_EQ(kind, kRecreatedMail);
  EXPECT_EQ(id, kId);

  mime::CMfcHeaders headers;
  std::string genuine;
  ASSERT_TRUE(release::MakeMessageId(&headers, kId, "a@x.test", &genuine));
  std::string forged = genuine;
  forged[forged.size() - 2] = forged[forged.size() - 2] == '0' ? '1' : '0';
  for (const auto& [messageId, released] : {std::pair{forged, false}, std::pair{genuine, true}}) {
    auto m = Message("a@x.test", {"b@y.test"}, "Subject: x\r\n\r\nx\r\n", {{IMMPID_MP_RFC822_MSG_ID, "  " + messageId}});
    EXPECT_EQ(IsReleasedFromQuarantine(m.get(), kind, true, id), released) << messageId;
    EXPECT_EQ(Product(m.get(), kPropReleased), released ? 1u : 0xFFFFFFFFu);
    EXPECT_FALSE(IsReleasedFromQuarantine(m.get(), kind, false, id));
  }
}

}  // namespace
}  // namespace velmoran::smtpsink
