// The sink's mail-message operations over the host's real message object,
// with a small server object double for SubmitMessage.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "mime/ops/message_ops.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/release_mark.h"
#include "smtp-sink/message/mail_msg_info.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/message/own_stamp.h"
#include "smtp-sink/message/submitted_content.h"
#include "smtp-sink/message/tests/server_double.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"

namespace velmoran::smtpsink {
namespace {

using exchange::mailmsg::MailMessage;
using exchange::mailmsg::MessageLimits;
using plat::com::ComPtr;
using test::ServerDouble;

std::vector<BYTE> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string Content(MailMessage* m) {
  auto c = m->content();
  return {c->begin(), c->end()};
}

class MessageOps : public ::testing::Test {
 protected:
  void SetUp() override { mark::test::ForgetKey(); }

  ComPtr<MailMessage> Make(const std::string& content, std::vector<std::string> recipients = {"a@x.test"},
                           const MessageLimits& limits = {}) {
    ComPtr<MailMessage> m;
    exchange::mailmsg::Envelope env{"sender@x.test", std::move(recipients), {}};
    EXPECT_EQ(MailMessage::Create(env, Bytes(content), &server, limits, &m), S_OK);
    return m;
  }

  static std::vector<DWORD> Flags(MailMessage* m) {
    std::vector<DWORD> out;
    for (const auto& r : m->recipients()) out.push_back(r.flags);
    return out;
  }

  static SmtpAddressVector Addresses(std::initializer_list<const char*> texts) {
    SmtpAddressVector out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
  }

  velmoran::test::TempRoot root;
  ServerDouble server;
};

TEST(SubmittedContent, FindHeaderEnd) {
  struct Case {
    std::string text;
    size_t length;  // of the text when 0
    long end;       // offset, -1 for none
  } cases[] = {
      {"A: b\r\n\r\nbody", 0, 6},
      {"A: b\n\nbody", 0, 5},
      {"A: b\r\nC: d\r\n\r\n", 0, 12},
      {"A: b\r\nC: d\r\n", 0, -1},
      {"\r\n\r\n", 0, 0},
      {"\n\n", 0, 0},
      {"A: b\n\n", 5, -1},
      {"", 0, -1},
      // Where the parser ends the block: a lone CR, a line of NUL, a line
      // that is no field (the body begins with it).
      {"A: b\n\r", 0, 5},
      {"A: b\r\n\rX\r\n\r\n", 0, 6},
      {std::string("A: b\r\n\0\r\nX\r\n\r\n", 13), 0, 6},
      {"A: b\r\nno field\r\n\r\n", 0, 6},
      {"no empty line", 0, 0},
  };
  for (const auto& c : cases) {
    const size_t length = c.length ? c.length : c.text.size();
    const char* end = FindHeaderEnd(c.text.data(), length);
    EXPECT_EQ(end ? end - c.text.data() : -1, c.end) << c.text;
  }
  EXPECT_EQ(FindHeaderEnd(nullptr, 4), nullptr);
}

TEST_F(MessageOps, WriteBackAddsCrlfOnlyWhenMissing) {
  struct Case {
    std::string content;
    std::string written;
  } cases[] = {
      {"Subject: a\r\n\r\nbody\r\n", "Subject: a\r\n\r\nbody\r\n"},
      {"Subject: a\r\n\r\nbody", "Subject: a\r\n\r\nbody\r\n"},
      {"Subject: a\r\n\r\nbody\n", "Subject: a\r\n\r\nbody\n\r\n"},
      {"\r\n", "\r\n"},
      {"x", "x\r\n"},
  };
  for (const auto& c : cases) {
    auto m = Make(c.content);
    SubmittedMessage holder;
    bool own = true;
    ASSERT_EQ(MakeMessageFromSubmittedContent(m.get(), own, &holder), S_OK) << c.content;
    ASSERT_TRUE(holder.Parsed()) << c.content;
    EXPECT_EQ(UpdateSubmittedContentFromMessage(m.get(), holder.Parsed()), S_OK) << c.content;
    EXPECT_EQ(Content(m.get()), c.written) << c.content;
  }

  // A changed message is written whole; a refused write leaves the original.
  MessageLimits tight;
  tight.maxContentBytes = 22;
  auto m = Make("Subject: a\r\n\r\nbody\r\n", {"a@x.test"}, tight);
  SubmittedMessage holder;
  bool own = false;
  ASSERT_EQ(MakeMessageFromSubmittedContent(m.get(), own, &holder), S_OK);
  mime::CMfcBasicMessage(holder.Parsed()).SetSubject("a much longer subject");
  // The content as read stays as it was, whatever the parsed message became.
  EXPECT_EQ(std::string(holder.Content().data(), holder.Content().size()), "Subject: a\r\n\r\nbody\r\n");
  EXPECT_EQ(UpdateSubmittedContentFromMessage(m.get(), holder.Parsed()), E_OUTOFMEMORY);
  EXPECT_EQ(Content(m.get()), "Subject: a\r\n\r\nbody\r\n");
  MailMsgInfo info(m.get());
  EXPECT_FALSE(info.WriteBack(holder.Parsed()));
  EXPECT_EQ(UpdateSubmittedContentFromMessage(m.get(), nullptr), E_INVALIDARG);
}

TEST_F(MessageOps, ContentIsAlwaysParsedOrKeptWhole) {
  const std::string binary("Content-Transfer-Encoding: binary\r\n\r\n\x00\x01\xFF\r\nrest", 44);
  struct Case {
    std::string content;
    std::string body;  // what the single part decodes to; not checked when empty
  } cases[] = {
      {"Subject: no empty line\r\nmore: text", ""},
      {binary, binary.substr(37)},
      {"Content-Transfer-Encoding: x-weird\r\n\r\n=41=42 as it stands\r\n", "=41=42 as it stands\r\n"},
      {"Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n", "ABC"},
      {std::string("\x00\xFF\xFE\r\n\r\n\x80--\x00", 10), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto m = Make(c.content);
    SubmittedMessage holder;
    bool own = true;
    ASSERT_EQ(MakeMessageFromSubmittedContent(m.get(), own, &holder), S_OK);
    EXPECT_FALSE(own);
    ASSERT_FALSE(holder.Empty());
    EXPECT_EQ(std::string(holder.Content().data(), holder.Content().size()), c.content);
    if (holder.IsRaw()) {
      EXPECT_EQ(std::string(holder.Raw().data(), holder.Raw().size()), c.content);
      continue;
    }
    const auto& text = holder.Parsed()->AsString();
    EXPECT_EQ(std::string(text.data(), text.size()), c.content);
    if (!c.body.empty()) {
      mime::CMfcString body;
      ASSERT_TRUE(mime::ExtractBodyPartToString(holder.Parsed(), body)) << c.content;
      EXPECT_EQ(std::string(body.data(), body.size()), c.body);
    }
  }
  bool own = false;
  SubmittedMessage holder;
  EXPECT_EQ(MakeMessageFromSubmittedContent(nullptr, own, &holder), E_INVALIDARG);
  holder.SetRaw("kept");
  EXPECT_TRUE(holder.IsRaw());
  holder.Clear();
  EXPECT_TRUE(holder.Empty());
}

// The one recipient the stamps of these tests are made for.
constexpr const char kStampedFor[] = "a@x.test";

// The stamp header block of a mail with this Message-ID made now.
std::string StampedHeaders(const std::string& messageId, const std::string& stampedId = "") {
  uint64_t stamp = 0;
  EXPECT_TRUE(MakeOwnMessageStamp(stampedId.empty() ? messageId : stampedId, kStampedFor, stamp));
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIx64, stamp);
  return "Message-ID: " + messageId + "\r\nx-nvavag4mse-ts: " + text + "\r\nContent-Type: text/plain\r\n\r\n";
}

bool Recent(const std::string& headerBlock, const std::vector<std::string>& recipients = {kStampedFor}) {
  mime::CMfcHeaders headers(headerBlock.c_str());
  return IsOwnRecentMessage(&headers, recipients);
}

TEST_F(MessageOps, OwnStampIsRecentForThirtySeconds) {
  struct Case {
    uint64_t advanceMs;
    bool recent;
  } cases[] = {{0, true}, {30000, true}, {30999, true}, {31000, false}, {3600000, false}};
  for (const auto& c : cases) {
    plat::TestClock clock(5000000);
    const std::string headers = StampedHeaders("<n1@host.test>");
    clock.Advance(c.advanceMs);
    EXPECT_EQ(Recent(headers), c.recent) << c.advanceMs;
  }
  // A stamp ahead of the clock is not recent.
  std::string ahead;
  {
    plat::TestClock clock(5001000);
    ahead = StampedHeaders("<n1@host.test>");
  }
  plat::TestClock clock(5000000);
  EXPECT_FALSE(Recent(ahead));
}

TEST_F(MessageOps, OwnStampBindsMessageIdAndSecret) {
  plat::TestClock clock(7000000);
  const std::string good = StampedHeaders("<n1@host.test>");
  EXPECT_TRUE(Recent(good));
  // Blanks before the id and the stamp, upper-case and stray characters are read.
  uint64_t stamp = 0;
  ASSERT_TRUE(MakeOwnMessageStamp("<n1@host.test>", kStampedFor, stamp));
  char upper[40];
  std::snprintf(upper, sizeof upper, "  0X%016" PRIX64 " ;", stamp);
  EXPECT_TRUE(Recent(std::string("Message-ID:    <n1@host.test>\r\nX-NVAVAG4MSE-TS:") + upper + "\r\n\r\n"));

  EXPECT_FALSE(Recent(StampedHeaders("<n2@host.test>", "<n1@host.test>")));  // a changed Message-ID
  EXPECT_FALSE(Recent("x-nvavag4mse-ts: 1\r\n\r\n"));                        // no Message-ID
  EXPECT_FALSE(Recent("Message-ID: <n1@host.test>\r\n\r\n"));                // no stamp
  EXPECT_FALSE(Recent("Message-ID:\r\nx-nvavag4mse-ts: 1\r\n\r\n"));
  // A forged check: each bit of it matters.
  for (int bit : {0, 17, 31}) {
    char forged[32];
    std::snprintf(forged, sizeof forged, "%" PRIx64, stamp ^ (uint64_t{1} << bit));
    EXPECT_FALSE(Recent(std::string("Message-ID: <n1@host.test>\r\nx-nvavag4mse-ts: ") + forged + "\r\n\r\n"));
  }
  // Another installation's secret does not make this one's stamps.
  {
    velmoran::test::TempRoot other;
    mark::test::ForgetKey();
    EXPECT_FALSE(Recent(good));
  }
  mark::test::ForgetKey();
  EXPECT_TRUE(Recent(good));
  EXPECT_FALSE(IsOwnRecentMessage(nullptr, {kStampedFor}));
  EXPECT_EQ(GetHostSeedValue(), GetHostSeedValue());

  // The flag of a parsed mail: the stamp counts in the header block only,
  // and for the one envelope recipient it was made for.
  const std::string stampLine = good.substr(good.find("x-nvavag4mse-ts"));
  const struct {
    std::string content;
    std::vector<std::string> recipients;
    bool own;
  } mails[] = {
      {good + "body\r\n", {kStampedFor}, true},
      {"Message-ID: <n1@host.test>\r\n\r\n" + stampLine, {kStampedFor}, false},
      {good + "body\r\n", {"b@x.test"}, false},
      {good + "body\r\n", {kStampedFor, "b@x.test"}, false},
  };
  for (const auto& mail : mails) {
    auto m = Make(mail.content, mail.recipients);
    SubmittedMessage holder;
    bool flag = !mail.own;
    ASSERT_EQ(MakeMessageFromSubmittedContent(m.get(), flag, &holder), S_OK);
    EXPECT_EQ(flag, mail.own) << mail.content << mail.recipients.size();
  }
}

// A notification's Message-ID and stamp, copied into a mail of one's own,
// let nothing through unscanned to anyone else: the stamp holds its one
// recipient (any case, in angle brackets or not), and a mail to another
// address, or to more than that one, is not the sink's own.
TEST_F(MessageOps, OwnStampBindsItsOneRecipient) {
  plat::TestClock clock(9000000);
  const std::string headers = StampedHeaders("<n1@host.test>");
  const struct {
    std::vector<std::string> recipients;
    bool own;
  } cases[] = {
      {{kStampedFor}, true},
      {{"A@X.Test"}, true},
      {{" <a@x.test> "}, true},
      {{"b@x.test"}, false},
      {{"a@x.test.evil"}, false},
      {{kStampedFor, kStampedFor}, false},
      {{kStampedFor, "b@x.test"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Recent(headers, c.recipients), c.own) << ::testing::PrintToString(c.recipients);
}

TEST_F(MessageOps, ForkMovesRecipientsOnlyOnceTheCopyIsAccepted) {
  auto m = Make("Subject: s\r\n\r\nbody\r\n", {"a@x.test", "b@x.test", "c@x.test"});
  ASSERT_TRUE(PutProductDWORD(m.get(), kPropPassMark, kPassMarkValue));

  // Refused, or thrown out of the submission: the recipients stay.
  server.answer = E_FAIL;
  EXPECT_FALSE(ForkMailMsgForRecipients(m.get(), &server, Addresses({"a@x.test"})));
  server.answer = S_OK;
  server.throws = true;
  {
    velmoran::test::TraceCapture trace(root.path());
    EXPECT_FALSE(ForkMailMsgForRecipients(m.get(), &server, Addresses({"a@x.test"})));
    EXPECT_EQ(trace.Count("***EXCEPTION!!!\n"), 1u);
  }
  server.throws = false;
  EXPECT_EQ(Flags(m.get()), (std::vector<DWORD>{0, 0, 0}));
  ASSERT_EQ(server.submitted.size(), 1u);
  server.submitted.clear();

  // Two recipients (one named in other case) and one new address.
  ASSERT_TRUE(ForkMailMsgForRecipients(m.get(), &server, Addresses({"A@X.test", "c@x.test", "new@y.test"})));
  EXPECT_EQ(Flags(m.get()), (std::vector<DWORD>{RP_DELIVERED, 0, RP_DELIVERED}));
  ASSERT_EQ(server.submitted.size(), 1u);
  MailMessage* copy = server.submitted[0].get();
  EXPECT_TRUE(copy->committed());
  std::vector<std::string> names;
  for (const auto& r : copy->recipients()) names.push_back(r.smtpAddress);
  EXPECT_EQ(names, (std::vector<std::string>{"a@x.test", "c@x.test", "new@y.test"}));
  DWORD value = 0;
  ASSERT_EQ(copy->GetDWORD(IMMPID_MP_NUM_RECIPIENTS, &value), S_OK);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(copy->GetDWORD(IMMPID_MP_MESSAGE_STATUS, &value), S_OK);
  EXPECT_EQ(value, MP_STATUS_SUBMITTED);
  ASSERT_EQ(copy->GetDWORD(IMMPID_MP_HR_CAT_STATUS, &value), S_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(Content(copy), "Subject: s\r\n\r\nbody\r\n");
  ASSERT_TRUE(GetProductDWORD(copy, kPropPassMark, &value));
  EXPECT_EQ(value, kPassMarkValue);

  EXPECT_FALSE(ForkMailMsgForRecipients(m.get(), nullptr, Addresses({"b@x.test"})));
  EXPECT_FALSE(ForkMailMsgForRecipients(nullptr, &server, Addresses({"b@x.test"})));
  EXPECT_FALSE(ForkMailMsgForRecipients(m.get(), &server, {}));
}

TEST_F(MessageOps, ForkForEveryRecipientCopiesBothNames) {
  auto m = Make("Subject: s\r\n\r\nbody\r\n", {});
  ComPtr<IMailMsgRecipientsAdd> list;
  ASSERT_EQ(m->AllocNewList(list.put()), S_OK);
  const char* names[] = {"a@x.test", "/o=x/cn=a"};
  const DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP, IMMPID_RP_ADDRESS_X500};
  DWORD index = 0;
  ASSERT_EQ(list->AddPrimary(2, names, ids, &index), S_OK);
  ASSERT_EQ(list->AddPrimary(1, names + 1, ids + 1, &index), S_OK);  // an X.500 name only
  ASSERT_EQ(m->WriteList(list.get()), S_OK);

  // The second recipient has no SMTP address, so no vector names it.
  ASSERT_TRUE(ForkMailMsgForRecipients(m.get(), &server, Addresses({"a@x.test"})));
  EXPECT_EQ(Flags(m.get()), (std::vector<DWORD>{RP_DELIVERED, 0}));
  ASSERT_EQ(server.submitted.size(), 1u);
  auto r = server.submitted[0]->recipients();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].smtpAddress, "a@x.test");
  EXPECT_EQ(r[0].x500Address, "/o=x/cn=a");

  ComPtr<IMailMsgRecipientsBase> recips;
  ASSERT_EQ(m->QueryInterface(IID_IMailMsgRecipientsBase, recips.put_void()), S_OK);
  ASSERT_EQ(m->AllocNewList(list.put()), S_OK);
  EXPECT_TRUE(copyRecipient(recips.get(), 1, list.get()));
  EXPECT_FALSE(copyRecipient(recips.get(), -1, list.get()));
  EXPECT_FALSE(copyRecipient(recips.get(), 2, list.get()));
}

TEST_F(MessageOps, CopyToOneMoreAddress) {
  auto m = Make("Subject: s\r\n\r\nbody\r\n", {"a@x.test"});
  MailMsgInfo info(m.get());
  info.server = ComPtr<ISMTPServer>::Adopt(&server);
  server.AddRef();
  EXPECT_TRUE(info.SendCopyToWide(u"admin@x.test"));
  ASSERT_EQ(server.submitted.size(), 1u);
  EXPECT_EQ(server.submitted[0]->recipients()[0].smtpAddress, "admin@x.test");
  EXPECT_EQ(Flags(m.get()), (std::vector<DWORD>{0}));
  server.answer = E_FAIL;
  EXPECT_FALSE(info.SendCopyTo("admin@x.test"));
  server.answer = S_OK;
  EXPECT_FALSE(info.SendCopyTo("no-at-sign"));
  EXPECT_FALSE(info.SendCopyTo(nullptr));
  EXPECT_EQ(server.submitted.size(), 2u);
}

TEST_F(MessageOps, StopDelivery) {
  struct Case {
    std::vector<const char*> addresses;
    bool result;
    std::vector<DWORD> flags;
  } cases[] = {
      {{}, true, {0, 0, 0}},
      {{"B@x.test", "c@x.test"}, true, {0, RP_DELIVERED, RP_DELIVERED}},
      {{"a@x.test", "nobody@x.test"}, false, {RP_DELIVERED, 0, 0}},
  };
  for (const auto& c : cases) {
    auto m = Make("Subject: s\r\n\r\nbody\r\n", {"a@x.test", "b@x.test", "c@x.test"});
    SmtpAddressVector addresses;
    for (const char* a : c.addresses) addresses.emplace_back(a);
    MailMsgInfo info(m.get());
    EXPECT_EQ(info.StopFor(addresses), c.result);
    EXPECT_EQ(Flags(m.get()), c.flags);
  }
  EXPECT_FALSE(StopMailMsgDeliveryForRecipients(nullptr, {}));
  auto m = Make("Subject: s\r\n\r\nbody\r\n", {"a@x.test", "b@x.test"});
  ASSERT_EQ(m->PutDWORD(0, IMMPID_RP_RECIPIENT_FLAGS, 0x7), S_OK);
  StopIMailMsgDelivery(m.get());
  EXPECT_EQ(Flags(m.get()), (std::vector<DWORD>{RP_DELIVERED, RP_DELIVERED}));
}

TEST_F(MessageOps, ProductProperties) {
  auto m = Make("Subject: s\r\n\r\nbody\r\n");
  DWORD value = 5;
  EXPECT_FALSE(GetProductDWORD(m.get(), kPropPassMark, &value));
  EXPECT_EQ(value, 0u);
  // The pass mark is a plain value: any other number reads back as written.
  for (DWORD mark : {kPassMarkValue, DWORD{777}, DWORD{0}}) {
    ASSERT_TRUE(PutProductDWORD(m.get(), kPropPassMark, mark));
    ASSERT_TRUE(GetProductDWORD(m.get(), kPropPassMark, &value));
    EXPECT_EQ(value, mark);
  }
  ASSERT_TRUE(PutProductStringW(m.get(), NVAV4MSE_MPROP_QID, u"18446744073709551615"));
  char16_t qid[32];
  ASSERT_TRUE(GetProductStringW(m.get(), NVAV4MSE_MPROP_QID, 32, qid));
  EXPECT_EQ(std::u16string(qid), u"18446744073709551615");
  EXPECT_FALSE(GetProductStringW(m.get(), NVAV4MSE_MPROP_QID, 4, qid));
  EXPECT_EQ(qid[0], u'\0');
  EXPECT_FALSE(GetProductStringW(m.get(), kPropSavedSubject, kSavedSubjectCapacity, qid));
  EXPECT_FALSE(PutProductDWORD(m.get(), kProductPropertyCount, 1));

  DWORD base = 0, again = 0;
  ASSERT_EQ(GetProductPropertyBase(m.get(), &base), S_OK);
  ASSERT_EQ(GetProductPropertyBase(m.get(), &again), S_OK);
  EXPECT_EQ(base, again);
  ASSERT_EQ(m->GetDWORD(base + kPropPassMark, &value), S_OK);
  EXPECT_EQ(GetProductPropertyBase(nullptr, &base), E_INVALIDARG);
  EXPECT_FALSE(GetProductDWORD(nullptr, kPropPassMark, &value));
}

TEST_F(MessageOps, Envelope) {
  const std::string tooLong = std::string(kSmtpAddressMaxUnits, 'x') + "@";
  auto m = Make("Subject: s\r\n\r\nbody\r\n", {"a@x.test", tooLong, "b@x.test", "c@x.test", "d@x.test"});
  ASSERT_EQ(m->PutStringA(IMMPID_MP_CONNECTION_IP_ADDRESS, " \t192.0.2.7 \r\n"), S_OK);

  DWORD count = 0;
  SmtpAddressVector recipients;
  GetMailRecipientsFromIMailMsg(m.get(), count, recipients, 2);
  EXPECT_EQ(count, 5u);
  ASSERT_EQ(recipients.size(), 2u);
  EXPECT_EQ(recipients[1].Ansi(), "b@x.test");  // the over-long address is skipped
  GetMailRecipientsFromIMailMsg(nullptr, count, recipients, 2);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(recipients.empty());

  MailMsgInfo info(m.get());
  EXPECT_EQ(info.sender.Ansi(), "sender@x.test");
  EXPECT_EQ(info.sender.Wide(), u"sender@x.test");
  EXPECT_EQ(info.recipients.size(), 4u);
  EXPECT_EQ(info.connectionAddress, "192.0.2.7");
  EXPECT_EQ(info.contentSize, 20u);
  EXPECT_TRUE(info.envelope.senderRead);
  EXPECT_EQ(info.envelope.clientAddress, " \t192.0.2.7 \r\n");  // kept as it came
  EXPECT_EQ(MailMsgInfo(Make("x").get()).connectionAddress, "");

  // The null sender stays apart from one that cannot be read; neither is
  // an address.
  auto nullSender = Make("x");
  ASSERT_EQ(nullSender->PutStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, ""), S_OK);
  auto unreadable = Make("x");
  const BYTE noZero[] = {'a', '@', 'b'};
  ASSERT_EQ(unreadable->PutProperty(IMMPID_MP_SENDER_ADDRESS_SMTP, sizeof noZero, noZero), S_OK);
  auto tooLongSender = Make("x");
  ASSERT_EQ(tooLongSender->PutStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, tooLong.c_str()), S_OK);
  struct Sender {
    IMailMsgProperties* message;
    bool read;
    std::string text;
  } senders[] = {{nullSender.get(), true, ""}, {unreadable.get(), false, ""}, {tooLongSender.get(), true, tooLong}};
  for (const auto& c : senders) {
    MailMsgInfo read(c.message);
    EXPECT_EQ(read.envelope.senderRead, c.read) << c.text.size();
    EXPECT_EQ(read.envelope.sender, c.text);
    EXPECT_TRUE(read.sender.Empty());
  }
  EXPECT_FALSE(ReadEnvelopeTexts(nullptr).senderRead);

  struct Join {
    size_t have;
    std::u16string joined;
  } joins[] = {
      {0, u""}, {1, u"a@x.test"}, {3, u"a@x.test; b@x.test; c@x.test"}, {4, u"a@x.test; b@x.test; c@x.test..."}};
  for (const auto& j : joins) {
    SmtpAddressVector some(info.recipients.begin(), info.recipients.begin() + static_cast<long>(j.have));
    std::u16string out = u"old";
    JoinRecipients(some, out, kJoinedRecipients);
    EXPECT_EQ(out, j.joined) << j.have;
  }

  SmtpAddress address;
  EXPECT_FALSE(address.Set(""));
  EXPECT_FALSE(address.Set(nullptr));
  EXPECT_FALSE(address.Set(tooLong.c_str()));
  EXPECT_TRUE(address.Empty());
  EXPECT_TRUE(address.Set(tooLong.substr(1).c_str()));
  EXPECT_THROW(SmtpAddress(""), const char*);
  EXPECT_TRUE(MailMsgInfo().recipients.empty());
}

}  // namespace
}  // namespace velmoran::smtpsink
