#include "standins/exchange/mailmsg/mail_message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using plat::com::ComPtr;
using velmoran::exchange::mailmsg::Envelope;
using velmoran::exchange::mailmsg::MailMessage;
using velmoran::exchange::mailmsg::MessageLimits;

constexpr plat::com::GUID kGuidA = plat::com::MakeGuid("{C63FC100-BCB8-4D80-A226-120C9FF84000}");
constexpr plat::com::GUID kGuidB = plat::com::MakeGuid("{00000000-0000-0000-0000-000000000001}");
constexpr HRESULT kInsufficient = HResultFromWin32(ERROR_INSUFFICIENT_BUFFER);

std::vector<BYTE> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class CountingServer final : public ISMTPServer {
 public:
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SubmitMessage(IMailMsgProperties*) override { return S_OK; }
  ULONG refs = 1;
};

ComPtr<MailMessage> Make(const std::string& content = "Subject: x\r\n\r\nbody\r\n",
                         std::vector<std::string> recipients = {"a@x.test", "b@x.test"}, ISMTPServer* server = nullptr,
                         const MessageLimits& limits = {}) {
  ComPtr<MailMessage> m;
  Envelope env{"sender@x.test", std::move(recipients), {{IMMPID_MP_RFC822_MSG_SUBJECT, "hello"}}};
  EXPECT_EQ(MailMessage::Create(env, Bytes(content), server, limits, &m), S_OK);
  return m;
}

std::string Content(MailMessage* m) {
  auto c = m->content();
  return {c->begin(), c->end()};
}

TEST(MailMessage, PropertiesKeepTheirKind) {
  auto m = Make();
  char a[64];
  char16_t w[64];
  DWORD d = 7;
  ASSERT_EQ(m->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, sizeof a, a), S_OK);
  EXPECT_STREQ(a, "sender@x.test");
  ASSERT_EQ(m->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, sizeof a, a), S_OK);
  EXPECT_STREQ(a, "hello");

  ASSERT_EQ(m->PutStringW(0x3000, u"wide"), S_OK);
  ASSERT_EQ(m->GetStringW(0x3000, 64, w), S_OK);
  EXPECT_EQ(std::u16string(w), u"wide");
  ASSERT_EQ(m->PutDWORD(0x3001, 42), S_OK);
  ASSERT_EQ(m->GetDWORD(0x3001, &d), S_OK);
  EXPECT_EQ(d, 42u);

  // Read as another kind, or absent.
  EXPECT_EQ(m->GetStringA(0x3000, sizeof a, a), E_INVALIDARG);
  EXPECT_EQ(m->GetDWORD(IMMPID_MP_SENDER_ADDRESS_SMTP, &d), E_INVALIDARG);
  EXPECT_EQ(m->GetStringW(0x3001, 64, w), E_INVALIDARG);
  EXPECT_EQ(m->GetStringA(0x3002, sizeof a, a), MAILMSG_E_PROPNOTFOUND);
  EXPECT_EQ(m->GetDWORD(0x3002, &d), MAILMSG_E_PROPNOTFOUND);
  EXPECT_EQ(d, 0u);
  // Writing another kind replaces the value.
  ASSERT_EQ(m->PutDWORD(0x3000, 1), S_OK);
  EXPECT_EQ(m->GetDWORD(0x3000, &d), S_OK);
}

TEST(MailMessage, TextBufferRules) {
  auto m = Make();  // the sender "sender@x.test" has 13 characters
  struct Case {
    DWORD capacity;
    HRESULT hr;
    const char* text;
  } cases[] = {
      {64, S_OK, "sender@x.test"}, {14, S_OK, "sender@x.test"}, {13, kInsufficient, ""}, {1, kInsufficient, ""}};
  for (const auto& c : cases) {
    char buf[64];
    std::fill(std::begin(buf), std::end(buf), 'z');
    EXPECT_EQ(m->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, c.capacity, buf), c.hr) << c.capacity;
    EXPECT_STREQ(buf, c.text) << c.capacity;
  }
  char untouched = 'z';
  EXPECT_EQ(m->GetStringA(IMMPID_MP_SENDER_ADDRESS_SMTP, 0, &untouched), kInsufficient);
  EXPECT_EQ(untouched, 'z');
  ASSERT_EQ(m->PutStringW(0x3000, u"abc"), S_OK);
  char16_t w[4];
  EXPECT_EQ(m->GetStringW(0x3000, 3, w), kInsufficient);
  EXPECT_EQ(w[0], u'\0');
  EXPECT_EQ(m->GetStringW(0x3000, 4, w), S_OK);
}

TEST(MailMessage, RecipientsAndFlags) {
  auto m = Make();
  DWORD count = 0;
  ASSERT_EQ(m->Count(&count), S_OK);
  EXPECT_EQ(count, 2u);
  char a[64];
  ASSERT_EQ(m->GetStringA(1, IMMPID_RP_ADDRESS_SMTP, sizeof a, a), S_OK);
  EXPECT_STREQ(a, "b@x.test");
  EXPECT_EQ(m->GetStringA(0, IMMPID_RP_ADDRESS_X500, sizeof a, a), MAILMSG_E_PROPNOTFOUND);
  DWORD flags = 9;
  EXPECT_EQ(m->GetDWORD(0, IMMPID_RP_RECIPIENT_FLAGS, &flags), MAILMSG_E_PROPNOTFOUND);
  ASSERT_EQ(m->PutDWORD(1, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED), S_OK);
  ASSERT_EQ(m->GetDWORD(1, IMMPID_RP_RECIPIENT_FLAGS, &flags), S_OK);
  EXPECT_EQ(flags, RP_DELIVERED);
  EXPECT_EQ(m->PutDWORD(2, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED), E_INVALIDARG);
  EXPECT_EQ(m->GetStringA(2, IMMPID_RP_ADDRESS_SMTP, sizeof a, a), E_INVALIDARG);

  auto r = m->recipients();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].smtpAddress, "a@x.test");
  EXPECT_EQ(r[0].flags, 0u);
  EXPECT_EQ(r[1].flags, RP_DELIVERED);

  // A new list replaces the recipients whole.
  ComPtr<IMailMsgRecipientsAdd> list;
  ASSERT_EQ(m->AllocNewList(list.put()), S_OK);
  const char* names[] = {"c@x.test", "/o=x/cn=c"};
  const DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP, IMMPID_RP_ADDRESS_X500};
  DWORD index = 9;
  ASSERT_EQ(list->AddPrimary(2, names, ids, &index), S_OK);
  EXPECT_EQ(index, 0u);
  const DWORD badIds[] = {IMMPID_RP_RECIPIENT_FLAGS};
  EXPECT_EQ(list->AddPrimary(1, names, badIds, &index), E_INVALIDARG);
  const char* empty[] = {""};
  EXPECT_EQ(list->AddPrimary(1, empty, ids, &index), E_INVALIDARG);
  ASSERT_EQ(m->WriteList(list.get()), S_OK);
  r = m->recipients();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].smtpAddress, "c@x.test");
  EXPECT_EQ(r[0].x500Address, "/o=x/cn=c");
}

TEST(MailMessage, ForksCarryContentAndPropertiesButNotRecipients) {
  CountingServer server;
  auto m = Make("Subject: x\r\n\r\nbody\r\n", {"a@x.test"}, &server);
  DWORD base = 0;
  ASSERT_EQ(m->AllocPropIDRange(kGuidA, 100, &base), S_OK);
  ASSERT_EQ(m->PutDWORD(base + 50, 888), S_OK);
  ASSERT_EQ(m->PutStringW(base + 1, u"12345"), S_OK);

  ComPtr<IMailMsgProperties> forked;
  ComPtr<IMailMsgRecipientsAdd> list;
  ASSERT_EQ(m->ForkForRecipients(forked.put(), list.put()), S_OK);
  auto* fork = static_cast<MailMessage*>(forked.get());
  EXPECT_EQ(fork->forkedFrom(), m.get());
  EXPECT_EQ(fork->generation(), 1u);
  EXPECT_EQ(m->generation(), 0u);
  EXPECT_TRUE(fork->recipients().empty());
  EXPECT_EQ(Content(fork), "Subject: x\r\n\r\nbody\r\n");
  DWORD forkBase = 0, mark = 0;
  ASSERT_EQ(fork->AllocPropIDRange(kGuidA, 100, &forkBase), S_OK);
  EXPECT_EQ(forkBase, base);
  ASSERT_EQ(fork->GetDWORD(base + 50, &mark), S_OK);
  EXPECT_EQ(mark, 888u);
  char16_t qid[16];
  ASSERT_EQ(fork->GetStringW(base + 1, 16, qid), S_OK);
  EXPECT_EQ(std::u16string(qid), u"12345");
  // The fork answers the same server object.
  ComPtr<ISMTPServer> viaFork;
  ASSERT_EQ(forked->QueryInterface(IID_ISMTPServer, viaFork.put_void()), S_OK);
  EXPECT_EQ(viaFork.get(), &server);

  EXPECT_EQ(forked->RebindAfterFork(m.get(), nullptr), S_OK);
  auto other = Make();
  EXPECT_EQ(forked->RebindAfterFork(other.get(), nullptr), E_INVALIDARG);
  EXPECT_EQ(m->RebindAfterFork(other.get(), nullptr), E_INVALIDARG);

  // Each side changes only itself.
  ASSERT_EQ(fork->ReplaceContent(Bytes("new").data(), 3), S_OK);
  ASSERT_EQ(fork->PutDWORD(base + 50, 1), S_OK);
  EXPECT_EQ(Content(m.get()), "Subject: x\r\n\r\nbody\r\n");
  ASSERT_EQ(m->GetDWORD(base + 50, &mark), S_OK);
  EXPECT_EQ(mark, 888u);

  const char* names[] = {"z@x.test"};
  const DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
  DWORD index = 0;
  ASSERT_EQ(list->AddPrimary(1, names, ids, &index), S_OK);
  ComPtr<IMailMsgRecipients> forkRecipients;
  ASSERT_EQ(forked->QueryInterface(IID_IMailMsgRecipients, forkRecipients.put_void()), S_OK);
  ASSERT_EQ(forkRecipients->WriteList(list.get()), S_OK);
  EXPECT_FALSE(fork->committed());
  ASSERT_EQ(forked->Commit(), S_OK);
  EXPECT_TRUE(fork->committed());
  ASSERT_EQ(fork->recipients().size(), 1u);
  EXPECT_EQ(m->recipients()[0].smtpAddress, "a@x.test");

  // Forks of forks count up.
  ComPtr<IMailMsgProperties> second;
  ASSERT_EQ(forked->ForkForRecipients(second.put(), list.put()), S_OK);
  EXPECT_EQ(static_cast<MailMessage*>(second.get())->generation(), 2u);
  EXPECT_EQ(static_cast<MailMessage*>(second.get())->forkedFrom(), fork);
  second.reset();
  forked.reset();
  forkRecipients.reset();
  viaFork.reset();
  m.reset();
  EXPECT_EQ(server.refs, 1u);
}

TEST(MailMessage, InterfacesAndServerObject) {
  auto m = Make();
  for (const IID& iid : {plat::com::IID_IUnknown, IID_IMailMsgProperties, IID_IMailMsgRecipientsBase,
                         IID_IMailMsgRecipients, IID_IMailMsgPropertyManagement}) {
    ComPtr<IUnknown> p;
    EXPECT_EQ(m->QueryInterface(iid, p.put_void()), S_OK) << std::hex << iid.Data1;
  }
  int dummy = 0;
  void* p = &dummy;
  EXPECT_EQ(m->QueryInterface(IID_ISMTPServer, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(m->QueryInterface(IID_IMailTransportRoutingEngine, &p), E_NOINTERFACE);
}

TEST(MailMessage, PropertyRangesKeepTheirBasePerGuid) {
  auto m = Make();
  DWORD a = 0, a2 = 0, b = 0;
  ASSERT_EQ(m->AllocPropIDRange(kGuidA, 100, &a), S_OK);
  ASSERT_EQ(m->AllocPropIDRange(kGuidB, 10, &b), S_OK);
  ASSERT_EQ(m->AllocPropIDRange(kGuidA, 100, &a2), S_OK);
  EXPECT_EQ(a, a2);
  EXPECT_TRUE(b >= a + 100 || a >= b + 10) << a << " " << b;
  EXPECT_GE(a, velmoran::exchange::mailmsg::kFirstAllocatedPropId);
  EXPECT_EQ(m->AllocPropIDRange(kGuidA, 101, &a2), E_INVALIDARG);
  EXPECT_EQ(m->AllocPropIDRange(kGuidB, 0, &a2), E_INVALIDARG);
  EXPECT_EQ(m->AllocPropIDRange(kGuidB, 5, &a2), S_OK);  // a smaller count of a known GUID
  EXPECT_EQ(a2, b);
  constexpr plat::com::GUID kGuidC = plat::com::MakeGuid("{00000000-0000-0000-0000-000000000002}");
  EXPECT_EQ(m->AllocPropIDRange(kGuidC, 0xFFFFFFFF, &a2), E_OUTOFMEMORY);

  // Nothing of a mail's envelope can set an allocated id.
  ComPtr<MailMessage> bad;
  Envelope env{"s@x.test", {}, {{a + 50, "888"}}};
  EXPECT_EQ(MailMessage::Create(env, {}, nullptr, {}, &bad), E_INVALIDARG);
  EXPECT_FALSE(bad);
}

TEST(MailMessage, ContentViewsAndWrites) {
  auto m = Make("0123456789");
  BYTE* view = nullptr;
  DWORD size = 0;
  EXPECT_EQ(m->MapContent(true, &view, &size), E_INVALIDARG);
  ASSERT_EQ(m->MapContent(false, &view, &size), S_OK);
  ASSERT_EQ(size, 10u);
  // Writes while mapped leave the view as it was.
  ASSERT_EQ(m->ReplaceContent(Bytes("abc").data(), 3), S_OK);
  DWORD written = 0;
  ASSERT_EQ(m->WriteContent(5, 2, &written, Bytes("XY").data()), S_OK);
  EXPECT_EQ(std::string(view, view + size), "0123456789");
  EXPECT_EQ(m->UnmapContent(view), S_OK);
  EXPECT_EQ(m->UnmapContent(view), E_INVALIDARG);
  EXPECT_EQ(Content(m.get()), std::string("abc\0\0XY", 7));

  ASSERT_EQ(m->SetContentSize(2), S_OK);
  EXPECT_EQ(Content(m.get()), "ab");
  BYTE out[8];
  DWORD read = 0;
  ASSERT_EQ(m->ReadContent(1, 8, &read, out), S_OK);
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(out[0], 'b');
  EXPECT_EQ(m->ReadContent(3, 1, &read, out), E_INVALIDARG);
  // A snapshot of the host is not changed by later writes either.
  auto snapshot = m->content();
  ASSERT_EQ(m->WriteContent(0, 1, &written, Bytes("Z").data()), S_OK);
  EXPECT_EQ(std::string(snapshot->begin(), snapshot->end()), "ab");
}

TEST(MailMessage, LimitsRefuseToGrow) {
  MessageLimits limits;
  limits.maxTextUnits = 8;
  limits.maxRecipients = 2;
  limits.maxContentBytes = 16;
  ComPtr<MailMessage> m;
  const std::string ok8(8, 'x'), long9(9, 'x');
  EXPECT_EQ(MailMessage::Create({"s", {"a", "b", "c"}, {}}, {}, nullptr, limits, &m), E_OUTOFMEMORY);
  EXPECT_EQ(MailMessage::Create({"s", {}, {}}, std::vector<BYTE>(17), nullptr, limits, &m), E_OUTOFMEMORY);
  EXPECT_EQ(MailMessage::Create({long9, {}, {}}, {}, nullptr, limits, &m), E_OUTOFMEMORY);
  EXPECT_EQ(MailMessage::Create({"s", {long9}, {}}, {}, nullptr, limits, &m), E_OUTOFMEMORY);
  ASSERT_EQ(MailMessage::Create({ok8, {"a", "b"}, {}}, std::vector<BYTE>(16, 'c'), nullptr, limits, &m), S_OK);

  EXPECT_EQ(m->PutStringA(0x3000, long9.c_str()), E_OUTOFMEMORY);
  EXPECT_EQ(m->PutStringW(0x3000, u"123456789"), E_OUTOFMEMORY);
  char a[16];
  EXPECT_EQ(m->GetStringA(0x3000, sizeof a, a), MAILMSG_E_PROPNOTFOUND);
  EXPECT_EQ(m->PutStringA(0x3000, ok8.c_str()), S_OK);

  DWORD written = 0;
  EXPECT_EQ(m->SetContentSize(17), E_OUTOFMEMORY);
  EXPECT_EQ(m->WriteContent(10, 7, &written, std::vector<BYTE>(7).data()), E_OUTOFMEMORY);
  EXPECT_EQ(m->WriteContent(0xFFFFFFFF, 2, &written, std::vector<BYTE>(2).data()), E_OUTOFMEMORY);
  EXPECT_EQ(m->ReplaceContent(std::vector<BYTE>(17).data(), 17), E_OUTOFMEMORY);
  EXPECT_EQ(Content(m.get()), std::string(16, 'c'));

  ComPtr<IMailMsgRecipientsAdd> list;
  ASSERT_EQ(m->AllocNewList(list.put()), S_OK);
  const DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
  DWORD index = 0;
  for (const char* name : {"a", "b"}) ASSERT_EQ(list->AddPrimary(1, &name, ids, &index), S_OK);
  const char* third = "c";
  EXPECT_EQ(list->AddPrimary(1, &third, ids, &index), E_OUTOFMEMORY);
  const char* tooLong = long9.c_str();
  ASSERT_EQ(m->AllocNewList(list.put()), S_OK);
  EXPECT_EQ(list->AddPrimary(1, &tooLong, ids, &index), E_OUTOFMEMORY);
}

TEST(MailMessage, ThreadsShareOneMessage) {
  auto m = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (DWORD i = 0; i < 200; ++i) {
        BYTE* view = nullptr;
        DWORD size = 0, d = 0, base = 0;
        if (m->MapContent(false, &view, &size) == S_OK) {
          volatile BYTE sink = size ? view[size - 1] : 0;
          (void)sink;
          m->UnmapContent(view);
        }
        std::string text(i % 20 + 1, static_cast<char>('a' + t));
        m->ReplaceContent(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
        m->PutDWORD(0x3000 + t, i);
        m->GetDWORD(0x3000 + t, &d);
        m->PutDWORD(i % 2, IMMPID_RP_RECIPIENT_FLAGS, i);
        m->AllocPropIDRange(kGuidA, 100, &base);
        ComPtr<IMailMsgProperties> fork;
        ComPtr<IMailMsgRecipientsAdd> list;
        m->ForkForRecipients(fork.put(), list.put());
      }
    });
  }
  for (auto& t : threads) t.join();
  DWORD d = 0;
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(m->GetDWORD(0x3000 + t, &d), S_OK);
    EXPECT_EQ(d, 199u);
  }
}

}  // namespace
