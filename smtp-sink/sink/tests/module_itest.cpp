// The module started for real (against a real agent): a partial start is
// undone, the last sink's release stops it and a new sink starts it again,
// and the watcher follows the protection service's stop event.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "foundation/policy/product_oids.h"
#include "platform/named/named.h"
#include "platform/registry/registry.h"
#include "platform/timers/clock.h"
#include "quarantine-client/mark/release_mark.h"
#include "quarantine-client/spool_request.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/sink/registration.h"
#include "smtp-sink/sink/sink_module.h"
#include "smtp-sink/sink/smtp_hook.h"
#include "smtp-sink/sink/statistics.h"
#include "standins/exchange/mailmsg/mail_message.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/trace/trace_capture.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

using velmoran::test::Eventually;

class SinkModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
    test::ResetStartupFailures();
    // The protection service's record: the quarantine client works in its
    // folder's temp (no quarantine manager runs: commits are spooled).
    plat::reg::Key service;
    ASSERT_EQ(
        plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", service),
        ERROR_SUCCESS);
    ASSERT_EQ(service.SetString("ImagePath", (m_root.path() / "svc/nvavmsed").string(), true), ERROR_SUCCESS);
    std::filesystem::create_directories(m_root.path() / "svc");
  }
  void TearDown() override {
    test::FailStartupPart("");
    Library().stop();
  }
  // A sink object through the class object, as the host makes it.
  IMailTransportRoutingEngine* NewSink() {
    void* factory = nullptr;
    EXPECT_EQ(GetSmtpHookClassObject(CLSID_SmtpHook, plat::com::IID_IClassFactory, &factory), S_OK);
    void* sink = nullptr;
    EXPECT_EQ(static_cast<plat::com::IClassFactory*>(factory)->CreateInstance(nullptr, IID_IMailTransportRoutingEngine,
                                                                              &sink),
              S_OK);
    static_cast<plat::com::IClassFactory*>(factory)->Release();
    return static_cast<IMailTransportRoutingEngine*>(sink);
  }

  // Outbound mail is not scanned for viruses: no scan server runs here.
  void NoVirusScanning() {
    ASSERT_TRUE(velmoran::test::Import(m_root.path().string(),
                                       std::string(velmoran::oid::kMibVersion) + " = 1\n" +
                                           velmoran::oid::kOutboundTransport + velmoran::oid::transport::kVirusScan +
                                           " = 0\n"));
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentService m_agent;
};

TEST_F(SinkModule, APartialStartIsUndone) {
  test::FailStartupPart("scan client");  // after everything but type recognition
  EXPECT_FALSE(start_up());
  EXPECT_EQ(Library().startupFailures(), 1);
  EXPECT_EQ(Library().settings(), nullptr);
  EXPECT_EQ(Library().provider(), nullptr);
  EXPECT_EQ(Library().statistics(), nullptr);
  EXPECT_EQ(Library().agentWatcher(), nullptr);
  EXPECT_EQ(Library().stopEvent(), nullptr);
}

TEST_F(SinkModule, LastSinkReleasedCleansUpAndANewOneStartsAgain) {
  IMailTransportRoutingEngine* first = NewSink();
  IMailTransportRoutingEngine* second = NewSink();
  ASSERT_TRUE(Library().initialized());
  ASSERT_NE(Library().statistics(), nullptr);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  first->Release();
  EXPECT_TRUE(Library().initialized());
  second->Release();
  EXPECT_FALSE(Library().initialized());
  EXPECT_EQ(Library().settings(), nullptr);
  EXPECT_EQ(Library().statistics(), nullptr);
  EXPECT_EQ(CanUnloadNow(), S_OK);
  IMailTransportRoutingEngine* third = NewSink();
  EXPECT_TRUE(Library().initialized());
  EXPECT_FALSE(IsServiceDown());
  third->Release();
}

TEST_F(SinkModule, WatcherFollowsTheServiceStopEvent) {
  // The protection service is running when the module starts.
  plat::Handle service = plat::CreateNamedEvent(kServiceStopEventName, true, false);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(start_up());
  EXPECT_FALSE(IsServiceDown());
  // It stops: its event is signalled. (The clock drives the watcher's waits.)
  plat::TestClock clock;
  plat::SetEvent(service);
  EXPECT_TRUE(Eventually([&] {
    clock.Advance(10);
    return IsServiceDown();
  }));
  // It comes back with its event unsignalled, which the watcher opens within
  // two seconds (mail waits until then). (Until the watcher has closed its
  // handle of the old event, the create opens that signalled object again,
  // so the service resets it.)
  plat::CloseHandle(service);
  service = plat::CreateNamedEvent(kServiceStopEventName, true, false);
  ASSERT_NE(service, nullptr);
  plat::ResetEvent(service);
  constexpr uint64_t kSeenWithinMs = 2000;
  uint64_t waited = 0;
  EXPECT_TRUE(Eventually([&] {
    if (IsServiceDown() && waited < kSeenWithinMs) {
      clock.Advance(100);
      waited += 100;
    }
    return !IsServiceDown();
  })) << "not seen within "
      << kSeenWithinMs << " ms";
  plat::CloseHandle(service);
}

using velmoran::exchange::mailmsg::Envelope;
using velmoran::exchange::mailmsg::MailMessage;

plat::com::ComPtr<MailMessage> NewMessage() {
  Envelope envelope{
      "sender@example.net", {"a@example.org", "b@example.org"}, {{IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.7"}}};
  const std::string text = "Subject: hello\r\n\r\nbody\r\n";
  plat::com::ComPtr<MailMessage> message;
  EXPECT_EQ(MailMessage::Create(envelope, std::vector<BYTE>(text.begin(), text.end()), nullptr, {}, &message), S_OK);
  return message;
}

TEST_F(SinkModule, EarlyExitsPassTheMailUntouched) {
  velmoran::test::TraceCapture trace(m_root.path());
  NoVirusScanning();
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  struct Case {
    const char* name;
    std::vector<std::pair<DWORD, DWORD>> marks;  // product property, value
    const char* quarantineId;
    const char* traced;
    bool scanned;
  } cases[] = {
      {"plain mail", {}, nullptr, "messageType : outbound\n", true},
      {"pass mark", {{kPropPassMark, kPassMarkValue}}, nullptr, "passthru\n", false},
      {"other pass mark value", {{kPropPassMark, 887}}, nullptr, "messageType : outbound\n", true},
      {"released item",
       {{kPropRecreated, 1}, {kPropRecreatedKind, 5}, {kPropReleased, 1}},
       "42",
       "Quarantine: RELEASE obj. qid:'42'\n",
       false},
      {"reprocessed item", {{kPropRecreated, 1}, {kPropRecreatedKind, 5}}, "43", "messageType : outbound\n", true},
  };
  for (const Case& c : cases) {
    plat::com::ComPtr<MailMessage> message = NewMessage();
    for (auto [index, value] : c.marks) ASSERT_TRUE(PutProductDWORD(message.get(), index, value));
    if (c.quarantineId != nullptr) {
      std::u16string id(c.quarantineId, c.quarantineId + std::strlen(c.quarantineId));
      ASSERT_TRUE(PutProductStringW(message.get(), NVAV4MSE_MPROP_QID, id.c_str()));
    }
    size_t scans = trace.Count("messageType : ");
    size_t traced = trace.Count(c.traced);
    const uint32_t counted = Library().statistics()->getRecord(1).NumProcessedMessages;
    EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter) << c.name;
    EXPECT_EQ(trace.Count(c.traced), traced + 1) << c.name;
    EXPECT_EQ(trace.Count("messageType : ") - scans, c.scanned ? 1u : 0u) << c.name;
    EXPECT_EQ(Library().statistics()->getRecord(1).NumProcessedMessages - counted, c.scanned ? 1u : 0u) << c.name;
    DWORD flags = 0;
    EXPECT_TRUE(FAILED(message->GetDWORD(0, IMMPID_RP_RECIPIENT_FLAGS, &flags)) || flags == 0) << c.name;
  }
  // The protection service is down: every mail is deferred untouched (the
  // MTA keeps it), a pass mark or a release included; nothing waits.
  plat::SetEvent(Library().stopEvent());
  for (DWORD mark : {0u, kPassMarkValue}) {
    plat::com::ComPtr<MailMessage> message = NewMessage();
    if (mark != 0) {
      ASSERT_TRUE(PutProductDWORD(message.get(), kPropPassMark, mark));
    }
    size_t scans = trace.Count("messageType : ");
    EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kDeferMessage);
    EXPECT_EQ(trace.Count("messageType : "), scans);
    EXPECT_EQ(trace.Count("passthru\n"), 1u);
  }
  EXPECT_EQ(trace.Count("g_hStopEvent is signaled!\n"), 2u);
  sink->Release();
}

// The protection service stopped and came back: mail is deferred from its
// stop until the watcher has seen it up again, and scanned from then on.
TEST_F(SinkModule, MailWaitsWhileTheProtectionServiceIsDownAndAfterItsRestartUntilSeen) {
  NoVirusScanning();
  plat::Handle service = plat::CreateNamedEvent(kServiceStopEventName, true, false);
  ASSERT_NE(service, nullptr);
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  plat::com::ComPtr<MailMessage> message = NewMessage();
  {
    // The clock drives the watcher's waits (and must be gone before the
    // module's clean-up waits on it).
    plat::TestClock clock;
    plat::SetEvent(service);
    EXPECT_TRUE(Eventually([&] {
      clock.Advance(10);
      return IsServiceDown();
    }));
    EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kDeferMessage);
    // Started again: until the watcher opens its new event, still deferred.
    plat::CloseHandle(service);
    service = plat::CreateNamedEvent(kServiceStopEventName, true, false);
    plat::ResetEvent(service);
    EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kDeferMessage);
    EXPECT_TRUE(Eventually([&] {
      clock.Advance(kWatcherPollMs);
      return !IsServiceDown();
    }));
  }
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter);
  sink->Release();
  plat::CloseHandle(service);
}

// A mail message of the host that throws from GetContentSize; everything
// else is the mail's own.
class ThrowingMessage final : public IMailMsgProperties {
 public:
  explicit ThrowingMessage(plat::com::ComPtr<MailMessage> inner) : m_inner(std::move(inner)) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == plat::com::IID_IUnknown || iid == IID_IMailMsgProperties) {
      AddRef();
      *out = static_cast<IMailMsgProperties*>(this);
      return S_OK;
    }
    return m_inner->QueryInterface(iid, out);
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override { return --m_refs; }
  HRESULT GetStringA(DWORD id, DWORD capacity, char* value) override {
    return m_inner->GetStringA(id, capacity, value);
  }
  HRESULT PutStringA(DWORD id, const char* value) override { return m_inner->PutStringA(id, value); }
  HRESULT GetStringW(DWORD id, DWORD capacity, char16_t* value) override {
    return m_inner->GetStringW(id, capacity, value);
  }
  HRESULT PutStringW(DWORD id, const char16_t* value) override { return m_inner->PutStringW(id, value); }
  HRESULT GetDWORD(DWORD id, DWORD* value) override { return m_inner->GetDWORD(id, value); }
  HRESULT PutDWORD(DWORD id, DWORD value) override { return m_inner->PutDWORD(id, value); }
  HRESULT PutProperty(DWORD id, DWORD size, const BYTE* value) override {
    return m_inner->PutProperty(id, size, value);
  }
  HRESULT GetContentSize(DWORD*) override { throw std::runtime_error("content size"); }
  HRESULT MapContent(BOOL write, BYTE** content, DWORD* size) override {
    return m_inner->MapContent(write, content, size);
  }
  HRESULT UnmapContent(BYTE* content) override { return m_inner->UnmapContent(content); }
  HRESULT ReadContent(DWORD offset, DWORD length, DWORD* read, BYTE* out) override {
    return m_inner->ReadContent(offset, length, read, out);
  }
  HRESULT SetContentSize(DWORD size) override { return m_inner->SetContentSize(size); }
  HRESULT WriteContent(DWORD offset, DWORD length, DWORD* written, const BYTE* data) override {
    return m_inner->WriteContent(offset, length, written, data);
  }
  HRESULT ReplaceContent(const BYTE* data, DWORD size) override { return m_inner->ReplaceContent(data, size); }
  HRESULT Commit() override { return m_inner->Commit(); }
  HRESULT ForkForRecipients(IMailMsgProperties** m, IMailMsgRecipientsAdd** r) override {
    return m_inner->ForkForRecipients(m, r);
  }
  HRESULT RebindAfterFork(IMailMsgProperties* original, IUnknown* driver) override {
    return m_inner->RebindAfterFork(original, driver);
  }

 private:
  plat::com::ComPtr<MailMessage> m_inner;
  ULONG m_refs = 1;
};

// Once the mail is parsed, an exception of the host's message object
// outside the scanner's guarded walk (here the look-up of a deferred
// quarantine, which reads the content size) defers the mail: it is not
// passed on as received.
TEST_F(SinkModule, AnExceptionOnceTheMailIsParsedDefersIt) {
  velmoran::test::TraceCapture trace(m_root.path());
  // A deferred quarantine kept by an earlier host, so that the look-up
  // reads the mail's size.
  plat::reg::Key kept;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDeferredQuarantinesKey, kept), ERROR_SUCCESS);
  ASSERT_EQ(kept.SetString(std::string(2 * mark::kInstallationHmacBytes, 'a'), "7 42"), ERROR_SUCCESS);
  test::ReloadDeferredQuarantines();
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  ThrowingMessage message(NewMessage());
  EXPECT_EQ(sink->GetMessageRouter(&message, nullptr, nullptr), kDeferMessage);
  EXPECT_GE(trace.Count("***EXCEPTION!!!\n"), 1u);
  sink->Release();
}

// A mail whose attachment x.bin cannot be decoded: the scan removes it (no
// scan server is needed for that with virus scanning off).
std::string UndecodableMail(const std::string& subject) {
  return "Subject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nshort\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"x.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\n"
         "begin 644 x.bin\r\nM" +
         std::string(60, '!') + "\r\nM" + std::string(60, '!') + "\r\nM!!!!~" + std::string(55, '!') +
         "\r\nend\r\n\r\n--b1--\r\n";
}

// The sender's notification of a mail that is deferred waits for the
// mail's retry: it goes out once, with the mail that is passed on.
TEST_F(SinkModule, AChangedMailWhoseChangesCannotBeWrittenBackWaits) {
  velmoran::test::TraceCapture trace(m_root.path());
  ASSERT_TRUE(velmoran::test::Import(
      m_root.path().string(),
      std::string(velmoran::oid::kMibVersion) + " = 1\n" + velmoran::oid::kNotificationSenderAddress +
          " = \"postmaster@example.org\"\n" + velmoran::oid::kMessageTemplatesTable +
          " = table\n| 1, \"Removed\", \"Removed from your mail\", " + "\"A part of your mail was removed.\"\n" +
          velmoran::oid::kOutboundTransport + velmoran::oid::transport::kStripAttachmentsSenderNotificationTemplate +
          " = \"Removed\"\n" + velmoran::oid::kOutboundTransport + velmoran::oid::transport::kVirusScan + " = 0\n"));
  const auto notifications = [] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(velmoran::pickup::FindPickupFolder(), ec))
      n += e.path().extension() == kPickupExtension;
    return n;
  };
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  // The host has no room for the changed mail.
  const std::string text = UndecodableMail("uu");
  Envelope envelope{"sender@example.net", {"a@example.org"}, {{IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.7"}}};
  plat::com::ComPtr<MailMessage> message;
  ASSERT_EQ(MailMessage::Create(envelope, std::vector<BYTE>(text.begin(), text.end()), nullptr, {}, &message), S_OK);
  message->FailContentReplacement(E_OUTOFMEMORY);
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kDeferMessage);
  EXPECT_EQ(trace.Count("Save message changes...\n"), 1u);
  EXPECT_EQ(trace.Count("Scanning finished, action:0\n"), 1u);
  EXPECT_EQ(notifications(), 0u);
  // With room, the same mail goes on without its attachment.
  message->FailContentReplacement(S_OK);
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter);
  const auto stored = message->content();
  EXPECT_EQ(std::string(stored->begin(), stored->end()).find("x.bin"), std::string::npos);
  EXPECT_EQ(notifications(), 1u);
  sink->Release();
}

// The quarantine ids kept by content in the registry, name -> text.
std::map<std::string, std::string> KeptIds() {
  std::map<std::string, std::string> values;
  plat::reg::Key kept;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kDeferredQuarantinesKey, kept) != ERROR_SUCCESS)
    return values;
  std::string name, text;
  for (DWORD i = 0; kept.EnumValue(i, name, nullptr, nullptr) == ERROR_SUCCESS; ++i)
    if (kept.GetString(name, text) == ERROR_SUCCESS) values[name] = text;
  return values;
}

// Mails whose subject the outbound content filter quarantines (and stops);
// no scan server is needed for that with virus scanning off.
class SinkQuarantinedMail : public SinkModule {
 protected:
  void SetUp() override {
    SinkModule::SetUp();
    const std::string outbound = velmoran::oid::kOutboundTransport;
    namespace t = velmoran::oid::transport;
    ASSERT_TRUE(velmoran::test::Import(
        m_root.path().string(), std::string(velmoran::oid::kMibVersion) + " = 1\n" + velmoran::oid::kFileListsTable +
                                    " = table\n| 1, \"Copy Subjects\", 0, \"forbidden\\n\"\n"
                                    "| 1, \"Copy Trusted\", 1, \"trusted@example.org\"\n" +
                                    outbound + t::kMailTrustedRecipients + " = \"Copy Trusted\"\n" + outbound +
                                    t::kVirusScan + " = 0\n" + outbound + t::kFilterContent + " = 1\n" + outbound +
                                    t::kDisallowedKeywordsMessageSubject + " = \"Copy Subjects\"\n" + outbound +
                                    t::kActionOnDisallowedContent + " = 2\n"));
    std::filesystem::create_directories(m_spool.parent_path());
  }
  void TearDown() override {
    test::SetRememberedMails(0);
    SinkModule::TearDown();
  }
  // A mail as the MTA brings it (again), on `server`.
  static std::string Text(const std::string& subject) {
    return "Subject: " + subject + "\r\n\r\nbody of " + subject + "\r\n";
  }
  static plat::com::ComPtr<MailMessage> Mail(const std::string& subject, ISMTPServer* server = nullptr) {
    const std::string text = Text(subject);
    Envelope envelope{"sender@example.net", {"a@example.org"}, {{IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.7"}}};
    plat::com::ComPtr<MailMessage> message;
    EXPECT_EQ(MailMessage::Create(envelope, std::vector<BYTE>(text.begin(), text.end()), server, {}, &message), S_OK);
    return message;
  }
  // Neither a quarantine manager nor its spool takes a copy.
  void BlockSpool() { velmoran::test::WriteFileBytes(m_spool, "not a folder"); }
  void UnblockSpool() { std::filesystem::remove(m_spool); }
  // The copies made (spooled: no quarantine manager runs).
  size_t Copies() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_spool, ec)) n += e.is_regular_file();
    return n;
  }

  const std::filesystem::path m_spool = m_root.path() / "svc/temp" / kSpoolInFolder;
};

// However many mails wait for a quarantine copy that cannot be made (more
// than the sink keeps records of), none is deferred more often than the
// bound: a mail without a record, for lack of room, is handled without the
// copy at once, and the others keep theirs until their bound is reached.
TEST_F(SinkQuarantinedMail, AMailWhoseCopyCannotBeMadeIsDeferredNoMoreThanTheBoundHoweverManyWait) {
  velmoran::test::TraceCapture trace(m_root.path());
  BlockSpool();
  test::SetRememberedMails(3);
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  constexpr size_t kMails = 5;
  size_t deferrals[kMails] = {}, done = 0;
  bool finished[kMails] = {};
  // The MTA brings every waiting mail again, round after round.
  for (unsigned long round = 0; round <= kQuarantineCopyTries && done < kMails; ++round) {
    for (size_t i = 0; i < kMails; ++i) {
      if (finished[i]) continue;
      plat::com::ComPtr<MailMessage> message = Mail("forbidden " + std::to_string(i));
      const HRESULT hr = sink->GetMessageRouter(message.get(), nullptr, nullptr);
      if (hr == kDeferMessage) {
        ++deferrals[i];
        continue;
      }
      EXPECT_EQ(hr, kRoutingNoRouter) << i;
      finished[i] = true;
      ++done;
    }
  }
  EXPECT_EQ(done, kMails);
  for (size_t i = 0; i < kMails; ++i) EXPECT_LE(deferrals[i], kQuarantineCopyTries) << i;
  EXPECT_EQ(trace.Count("The mail could not be quarantined: it is handled without a copy\n"), kMails);
  EXPECT_EQ(trace.Count("Action : Delete (stop the message)\n"), kMails);
  sink->Release();
}

// A mail whose copy cannot be made waits for its copy by its age since the
// sink first tried it, on the process clock, however seldom the MTA brings
// it: the try before the copy wait ends defers it, any try after it
// settles it. The wait is the product key's value, or the default.
TEST_F(SinkQuarantinedMail, AMailWhoseCopyCannotBeMadeWaitsForItByItsAge) {
  velmoran::test::TraceCapture trace(m_root.path());
  BlockSpool();
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  // The module's stop waits on the clock: it goes before the sink.
  auto clock = std::make_unique<plat::TestClock>();
  plat::reg::Key product;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, settings::kProductKey, product), ERROR_SUCCESS);
  const struct {
    const char* subject;
    DWORD set;  // 0: none
    uint64_t waitSeconds;
  } cases[] = {
      {"forbidden default wait", 0, kDefaultQuarantineCopyWaitSeconds},
      {"forbidden short wait", 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    if (c.set != 0) {
      ASSERT_EQ(product.SetDword(kQuarantineCopyWaitValue, c.set), ERROR_SUCCESS);
    }
    const size_t settled = trace.Count("it is handled without a copy\n");
    EXPECT_EQ(sink->GetMessageRouter(Mail(c.subject).get(), nullptr, nullptr), kDeferMessage);
    clock->Advance((c.waitSeconds - 1) * 1000);
    EXPECT_EQ(sink->GetMessageRouter(Mail(c.subject).get(), nullptr, nullptr), kDeferMessage);
    clock->Advance(1000);
    EXPECT_EQ(sink->GetMessageRouter(Mail(c.subject).get(), nullptr, nullptr), kRoutingNoRouter);
    EXPECT_EQ(trace.Count("it is handled without a copy\n"), settled + 1);
  }
  EXPECT_EQ(Copies(), 0u);
  clock.reset();
  sink->Release();
}

// A mail retried once its copy can be made: each scan keys its content once
// (on the retry both its deferral record and its copy's id need the key),
// and on a host that reports no hand-off nothing is kept in the registry.
TEST_F(SinkQuarantinedMail, EachScanKeysTheMailOnce) {
  BlockSpool();
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  uint64_t keys = test::ContentKeysComputed();
  plat::com::ComPtr<MailMessage> message = Mail("forbidden once");
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kDeferMessage);
  EXPECT_EQ(test::ContentKeysComputed() - keys, 1u);
  UnblockSpool();
  keys = test::ContentKeysComputed();
  message = Mail("forbidden once");
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter);
  EXPECT_EQ(test::ContentKeysComputed() - keys, 1u);
  EXPECT_EQ(Copies(), 1u);
  EXPECT_TRUE(KeptIds().empty());
  sink->Release();
}

// A host that takes the copies the sink submits.
class CopyingHost final : public ISMTPServer {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    *out = iid == plat::com::IID_IUnknown || iid == IID_ISMTPServer ? static_cast<ISMTPServer*>(this) : nullptr;
    return *out != nullptr ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SubmitMessage(IMailMsgProperties*) override {
    ++submitted;
    return S_OK;
  }
  int submitted = 0;
};

// The quarantine copy is the mail as the sink read and scanned it, with
// the envelope the mail has after the trusted recipients' split: those the
// host took a copy for have left it; when the host took none, they stay on
// the mail and in the quarantine copy. A part the scan removes is in the
// copy, not in the mail that goes on.
TEST_F(SinkQuarantinedMail, TheCopyIsTheMailAsScannedWithTheRecipientsLeftAfterTheTrustedSplit) {
  CopyingHost host;
  struct Case {
    std::string text;
    ISMTPServer* server;
    int forks;  // so far
    const char* recipients;
    bool changed;
  } cases[] = {
      // First: a sink keeps the first server object it finds.
      {Text("forbidden without a host"), nullptr, 0, "<a@example.org> <trusted@example.org> <c@example.org>", false},
      {Text("forbidden split"), &host, 1, "<a@example.org> <c@example.org>", false},
      {UndecodableMail("removed part"), &host, 2, "<a@example.org> <c@example.org>", true},
  };
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, c.text.find('\r')));
    Envelope envelope{"sender@example.net",
                      {"a@example.org", "trusted@example.org", "c@example.org"},
                      {{IMMPID_MP_CONNECTION_IP_ADDRESS, "192.0.2.7"}}};
    plat::com::ComPtr<MailMessage> message;
    ASSERT_EQ(MailMessage::Create(envelope, std::vector<BYTE>(c.text.begin(), c.text.end()), c.server, {}, &message),
              S_OK);
    EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter);
    EXPECT_EQ(host.submitted, c.forks);
    const auto stored = message->content();
    EXPECT_EQ(std::string(stored->begin(), stored->end()) != c.text, c.changed);
    std::vector<std::filesystem::path> requests;
    for (const auto& e : std::filesystem::directory_iterator(m_spool)) requests.push_back(e.path());
    ASSERT_EQ(requests.size(), 1u);
    VltRequestHeader header;
    CPropertyBag bag;
    ASSERT_EQ(loadVLTRequestFile(requests[0].c_str(), header, bag), S_OK);
    VLT_QUARANTINE_MAIL_INFO copy;
    BagToMailInfo(bag, copy);
    EXPECT_EQ(copy.recipients, c.recipients);
    EXPECT_EQ(copy.messageSize, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(velmoran::test::ReadFileBytes(copy.storagePath), c.text);
    std::filesystem::remove(requests[0]);
  }
  sink->Release();
}

// A host that reports hand-offs, and that dies the moment it registers a
// report (what a restart finds is the registry as it was then).
class DyingHost final : public ISMTPServer, public ISMTPHandOff {
 public:
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid == plat::com::IID_IUnknown || iid == IID_ISMTPServer) {
      *out = static_cast<ISMTPServer*>(this);
    } else if (iid == IID_ISMTPHandOff) {
      *out = static_cast<ISMTPHandOff*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT SubmitMessage(IMailMsgProperties*) override { return E_NOTIMPL; }
  HRESULT ReportHandOff(IMailMsgProperties*, IHandOffReport* report) override {
    if (reports.empty()) keptAtDeath = KeptIds();
    reports.push_back(report);
    return S_OK;
  }
  std::vector<IHandOffReport*> reports;
  std::map<std::string, std::string> keptAtDeath;
};

// The host dies after the sink's work and before its hand-off report: the
// mail comes again to a new host, which finds its copy's id and makes no
// second copy; once handed on, nothing of it is kept.
TEST_F(SinkQuarantinedMail, AMailWhoseHostDiesBeforeItsHandOffIsQuarantinedOnce) {
  velmoran::test::TraceCapture trace(m_root.path());
  DyingHost host;
  IMailTransportRoutingEngine* sink = NewSink();
  ASSERT_TRUE(Library().initialized());
  plat::com::ComPtr<MailMessage> message = Mail("forbidden crash", &host);
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter);
  ASSERT_EQ(host.reports.size(), 1u);
  EXPECT_EQ(host.keptAtDeath.size(), 1u);
  EXPECT_EQ(Copies(), 1u);
  // The new host starts with the registry as the old one left it.
  ASSERT_EQ(plat::reg::Key::DeleteTree(plat::reg::Hive::LocalMachine, kDeferredQuarantinesKey), ERROR_SUCCESS);
  plat::reg::Key kept;
  ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDeferredQuarantinesKey, kept), ERROR_SUCCESS);
  for (const auto& [name, text] : host.keptAtDeath) ASSERT_EQ(kept.SetString(name, text), ERROR_SUCCESS);
  test::ReloadDeferredQuarantines();
  const uint64_t keys = test::ContentKeysComputed();
  message = Mail("forbidden crash", &host);
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kRoutingNoRouter);
  EXPECT_EQ(test::ContentKeysComputed() - keys, 1u);
  EXPECT_EQ(trace.Count("Deferred mail already quarantined"), 1u);
  EXPECT_EQ(Copies(), 1u);
  ASSERT_EQ(host.reports.size(), 2u);
  host.reports[1]->HandedOn(true);
  EXPECT_TRUE(KeptIds().empty());
  host.reports[0]->HandedOn(false);  // the dead host's, freed
  sink->Release();
}

TEST_F(SinkModule, MailIsDeferredWhileTheModuleIsNotStarted) {
  test::FailStartupPart("language");
  IMailTransportRoutingEngine* sink = NewSink();
  EXPECT_FALSE(Library().initialized());
  plat::com::ComPtr<MailMessage> message = NewMessage();
  EXPECT_EQ(sink->GetMessageRouter(message.get(), nullptr, nullptr), kDeferMessage);
  sink->Release();
}

}  // namespace
}  // namespace velmoran::smtpsink
