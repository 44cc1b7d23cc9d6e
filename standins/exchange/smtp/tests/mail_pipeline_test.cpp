// The mail pipeline driven from several threads at once, as the host's
// connection threads drive it, with an in-process routing sink and an
// in-process SMTP server as the re-injection port. The sink forks some
// mails and submits the fork itself (it joins the mail's transaction); it
// hands copies of others to a thread of the test, which submits them while
// the sink waits or after it returned (from another thread they are mails
// of their own, re-injected before the submission answers). Every
// recipient, forked or not, is re-injected exactly once, and every mail is
// answered 250.
#include "standins/exchange/smtp/mail_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/exchange/smtp/host_parts.h"
#include "standins/exchange/smtp/tests/content_text.h"

namespace velmoran::exchange::smtp {
namespace {

using plat::com::ComPtr;

constexpr int kThreads = 4;
constexpr int kMailsPerThread = 15;

// Re-injected mails' recipients, counted; while `refusing`, every mail is
// answered 554 and not counted.
class BackPort : public MailHandler {
 public:
  Reply Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes>) override {
    std::lock_guard<std::mutex> g(m_lock);
    if (refusing) return {554, "5.3.4 Message too big"};
    for (const std::string& r : envelope.recipients) ++m_received[r];
    return {250, "2.0.0 Ok"};
  }
  std::atomic<bool> refusing{false};
  std::map<std::string, int> received() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
  }

 private:
  std::mutex m_lock;
  std::map<std::string, int> m_received;
};

// The back port served in process, and the host's settings that re-inject
// into it; `Mail` is one mail from s@x.test to a@y.test.
struct BackServer {
  BackServer() { listen.listenPort = 0; }
  bool Start(std::string& why) { return server.Start(why); }
  HostSettings Host() const {
    HostSettings settings;
    settings.backPort = server.port();
    return settings;
  }
  static Envelope Mail() {
    Envelope e;
    e.mailFrom = "s@x.test";
    e.recipients = {"a@y.test"};
    return e;
  }
  BackPort port;
  HostSettings listen;
  SmtpServer server{listen, port};
};

// Copies handed out by the sink, submitted by the test's own thread; a
// sink that waits for the submission's answer gives a promise.
class LateCopies {
 public:
  struct Copy {
    ComPtr<IMailMsgProperties> message;
    std::promise<HRESULT>* answer = nullptr;
  };
  void Push(Copy copy) {
    std::lock_guard<std::mutex> g(m_lock);
    m_copies.push_back(std::move(copy));
    m_cv.notify_one();
  }
  void Finish() {
    std::lock_guard<std::mutex> g(m_lock);
    m_finished = true;
    m_cv.notify_one();
  }
  // The next copy; false once finished and empty.
  bool Next(Copy& copy) {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [this] { return m_finished || !m_copies.empty(); });
    if (m_copies.empty()) return false;
    copy = std::move(m_copies.front());
    m_copies.pop_front();
    return true;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::deque<Copy> m_copies;
  bool m_finished = false;
};

// By the mail's number N (its Subject) and only for the mail itself (two
// recipients a-N and b-N): N % 4 == 1 moves b-N to a fork the sink
// submits; N % 4 == 2 and 3 make a copy for copy-N that the test submits,
// 2 while the sink waits for the answer, 3 when it comes to it.
class ForkingSink final : public IMailTransportRoutingEngine, public RoutingSinks {
 public:
  explicit ForkingSink(LateCopies& late) : m_late(late) {}
  HRESULT QueryInterface(const IID& iid, void** out) override {
    if (iid != plat::com::IID_IUnknown && iid != IID_IMailTransportRoutingEngine) return *out = nullptr, E_NOINTERFACE;
    *out = static_cast<IMailTransportRoutingEngine*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Current(std::vector<ComPtr<IMailTransportRoutingEngine>>& sinks, std::string&) override {
    AddRef();
    sinks = {ComPtr<IMailTransportRoutingEngine>::Adopt(this)};
    return S_OK;
  }

  HRESULT GetMessageRouter(IMailMsgProperties* m, IMessageRouter*, IMessageRouter** router) override {
    *router = nullptr;
    ComPtr<IMailMsgRecipients> recipients;
    DWORD count = 0;
    char subject[64] = {};
    if (FAILED(m->QueryInterface(IID_IMailMsgRecipients, recipients.put_void())) || FAILED(recipients->Count(&count)) ||
        FAILED(m->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, 64, subject)))
      return E_FAIL;
    const int n = std::stoi(subject + 5);  // "mail N"
    if (count != 2 || n % 4 == 0) return kRoutingNoRouter;
    ComPtr<IMailMsgProperties> copy;
    ComPtr<IMailMsgRecipientsAdd> list;
    ComPtr<IMailMsgRecipients> copyRecipients;
    const std::string to = (n % 4 == 1 ? "b-" : "copy-") + std::to_string(n) + "@y.test";
    const char* name = to.c_str();
    DWORD prop = IMMPID_RP_ADDRESS_SMTP, index = 0;
    HRESULT hr;
    if (FAILED(hr = m->ForkForRecipients(copy.put(), list.put())) ||
        FAILED(hr = list->AddPrimary(1, &name, &prop, &index)) ||
        FAILED(hr = copy->QueryInterface(IID_IMailMsgRecipients, copyRecipients.put_void())) ||
        FAILED(hr = copyRecipients->WriteList(list.get())) || FAILED(hr = copy->Commit()))
      return hr;
    if (n % 4 == 2) {
      std::promise<HRESULT> answer;
      std::future<HRESULT> submitted = answer.get_future();
      m_late.Push({std::move(copy), &answer});
      hr = submitted.get();
      return FAILED(hr) ? hr : kRoutingNoRouter;
    }
    if (n % 4 == 3) {
      m_late.Push({std::move(copy), nullptr});
      return kRoutingNoRouter;
    }
    ComPtr<ISMTPServer> server;
    if (FAILED(hr = m->QueryInterface(IID_ISMTPServer, server.put_void())) ||
        FAILED(hr = server->SubmitMessage(copy.get())) ||
        FAILED(hr = recipients->PutDWORD(1, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED)))
      return hr;
    return kRoutingNoRouter;
  }

 private:
  LateCopies& m_late;
};

TEST(MailPipeline, ManyThreadsForkAndSubmitWithoutLossOrDuplicates) {
  BackPort backPort;
  HostSettings backSettings;
  backSettings.listenPort = 0;
  backSettings.workers = 8;
  SmtpServer back(backSettings, backPort);
  std::string why;
  ASSERT_TRUE(back.Start(why)) << why;

  HostSettings settings;
  settings.backPort = back.port();
  LateCopies late;
  ForkingSink sink(late);
  MailPipeline pipeline(settings, sink, MailMessageMaker(settings, {}));

  std::thread submitter([&] {
    for (LateCopies::Copy copy; late.Next(copy);) {
      HRESULT hr = pipeline.server()->SubmitMessage(copy.message.get());
      if (copy.answer) copy.answer->set_value(hr);
      EXPECT_EQ(hr, S_OK);
    }
  });
  std::vector<std::thread> connections;
  for (int t = 0; t < kThreads; ++t)
    connections.emplace_back([&, t] {
      for (int i = 0; i < kMailsPerThread; ++i) {
        const std::string n = std::to_string(t * kMailsPerThread + i);
        Envelope e;
        e.mailFrom = "s@x.test";
        e.recipients = {"a-" + n + "@y.test", "b-" + n + "@y.test"};
        Reply r = pipeline.Deliver(e, test_content::ContentOf("Subject: mail " + n + "\r\n\r\nbody\r\n"));
        EXPECT_EQ(r.code, 250) << n << " " << r.text;
      }
    });
  for (std::thread& c : connections) c.join();
  late.Finish();
  submitter.join();

  std::map<std::string, int> expected;
  for (int n = 0; n < kThreads * kMailsPerThread; ++n) {
    const std::string id = std::to_string(n);
    expected["a-" + id + "@y.test"] = 1;
    expected["b-" + id + "@y.test"] = 1;
    if (n % 4 >= 2) expected["copy-" + id + "@y.test"] = 1;
  }
  EXPECT_EQ(backPort.received(), expected);
}

// A routing sink that is the only one of its virtual server.
class SoleSink : public IMailTransportRoutingEngine, public RoutingSinks {
 public:
  HRESULT QueryInterface(const IID&, void** out) override { return *out = nullptr, E_NOINTERFACE; }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Current(std::vector<ComPtr<IMailTransportRoutingEngine>>& sinks, std::string&) override {
    sinks = {ComPtr<IMailTransportRoutingEngine>::Adopt(this)};
    return S_OK;
  }
};

// A sink that copies the mail for "copy@y.test" (`copyBytes` long when not
// 0), has a thread of its own submit the copy while it waits, and then
// answers `mailAnswer` for the mail.
class CopyOnOwnThreadSink final : public SoleSink {
 public:
  explicit CopyOnOwnThreadSink(BackPort& back, DWORD copyBytes = 0, HRESULT mailAnswer = E_FAIL)
      : m_back(back), m_copyBytes(copyBytes), m_mailAnswer(mailAnswer) {}
  HRESULT GetMessageRouter(IMailMsgProperties* m, IMessageRouter*, IMessageRouter**) override {
    DWORD count = 0;
    ComPtr<IMailMsgRecipients> recipients;
    if (FAILED(m->QueryInterface(IID_IMailMsgRecipients, recipients.put_void())) || FAILED(recipients->Count(&count)))
      return E_FAIL;
    char to[64] = {};
    if (FAILED(recipients->GetStringA(0, IMMPID_RP_ADDRESS_SMTP, sizeof to, to))) return E_FAIL;
    if (std::string(to) == "copy@y.test") return kRoutingNoRouter;  // the copy passes
    ComPtr<IMailMsgProperties> copy;
    ComPtr<IMailMsgRecipientsAdd> list;
    ComPtr<IMailMsgRecipients> copyRecipients;
    const char* name = "copy@y.test";
    DWORD prop = IMMPID_RP_ADDRESS_SMTP, index = 0;
    ComPtr<ISMTPServer> server;
    if (FAILED(m->ForkForRecipients(copy.put(), list.put())) || FAILED(list->AddPrimary(1, &name, &prop, &index)) ||
        FAILED(copy->QueryInterface(IID_IMailMsgRecipients, copyRecipients.put_void())) ||
        FAILED(copyRecipients->WriteList(list.get())) || FAILED(copy->Commit()) ||
        FAILED(m->QueryInterface(IID_ISMTPServer, server.put_void())))
      return E_FAIL;
    if (m_copyBytes != 0) {
      const std::string text = "Subject: copy\r\n\r\n" + std::string(m_copyBytes - 17, 'c');
      if (FAILED(copy->ReplaceContent(reinterpret_cast<const BYTE*>(text.data()), m_copyBytes))) return E_FAIL;
    }
    std::thread([&] {
      answer = server->SubmitMessage(copy.get());
      arrivedFirst = m_back.received().count("copy@y.test") == 1;
    }).join();
    return m_mailAnswer;
  }
  HRESULT answer = E_PENDING;
  bool arrivedFirst = false;

 private:
  BackPort& m_back;
  const DWORD m_copyBytes;
  const HRESULT m_mailAnswer;
};

TEST(MailPipeline, ACopySubmittedFromAnotherThreadIsAMailOfItsOwn) {
  BackServer back;
  std::string why;
  ASSERT_TRUE(back.Start(why)) << why;
  const HostSettings settings = back.Host();
  CopyOnOwnThreadSink sink(back.port);
  MailPipeline pipeline(settings, sink, MailMessageMaker(settings, {}));
  EXPECT_EQ(pipeline.Deliver(BackServer::Mail(), test_content::ContentOf("Subject: mail\r\n\r\nbody\r\n")).code, 451);
  EXPECT_EQ(sink.answer, S_OK);
  EXPECT_TRUE(sink.arrivedFirst);
  EXPECT_EQ(back.port.received(), (std::map<std::string, int>{{"copy@y.test", 1}}));
}

// A copy made for a mail the sinks have, larger than the routing budget
// less that mail's share, is submitted from the sink's own thread while the
// mail waits for it: it comes in within the mail's share at once, rather
// than waiting for room that the waiting mail itself holds.
TEST(MailPipeline, ACopyMadeForARoutedMailComesInWithinItsShare) {
  BackServer back;
  std::string why;
  ASSERT_TRUE(back.Start(why)) << why;
  HostSettings settings = back.Host();
  settings.routingMemoryBytes = 1024;
  settings.commandTimeoutMs = 30000;
  CopyOnOwnThreadSink sink(back.port, 8000, kRoutingNoRouter);
  MailPipeline pipeline(settings, sink, MailMessageMaker(settings, {}));
  const Envelope e = BackServer::Mail();
  EXPECT_EQ(pipeline.Deliver(e, test_content::ContentOf("Subject: request\r\n\r\nbody\r\n")).code, 250);
  EXPECT_EQ(sink.answer, S_OK);
  EXPECT_EQ(back.port.received(), (std::map<std::string, int>{{"a@y.test", 1}, {"copy@y.test", 1}}));
  // The budget is whole again: a mail of the whole budget comes in at once.
  EXPECT_EQ(pipeline.Deliver(e, test_content::ContentOf("Subject: next\r\n\r\n" + std::string(1000, 'n'))).code,
            250);
}

// A sink that registers a hand-off report for every message it routes
// (the mail, and a fork it submits within the transaction) and records the
// outcomes; reports made on another thread are refused.
class ReportingSink final : public SoleSink {
 public:
  struct Report final : IHandOffReport {
    explicit Report(ReportingSink& sink) : owner(sink) {}
    void HandedOn(bool handedOn) override {
      {
        std::lock_guard<std::mutex> g(owner.m_lock);
        owner.outcomes.push_back(handedOn);
      }
      delete this;
    }
    ReportingSink& owner;
  };
  HRESULT GetMessageRouter(IMailMsgProperties* m, IMessageRouter*, IMessageRouter**) override {
    ComPtr<ISMTPServer> server;
    ComPtr<ISMTPHandOff> handOff;
    if (FAILED(m->QueryInterface(IID_ISMTPServer, server.put_void())) ||
        FAILED(server->QueryInterface(IID_ISMTPHandOff, handOff.put_void())))
      return E_FAIL;
    auto* report = new Report(*this);
    HRESULT other = S_OK;
    std::thread([&] { other = handOff->ReportHandOff(m, report); }).join();
    if (SUCCEEDED(other) || FAILED(handOff->ReportHandOff(m, report))) return E_FAIL;
    char subject[32] = {};
    if (SUCCEEDED(m->GetStringA(IMMPID_MP_RFC822_MSG_SUBJECT, sizeof subject, subject)) &&
        std::string(subject) == "fork me") {
      ComPtr<IMailMsgProperties> copy;
      ComPtr<IMailMsgRecipientsAdd> list;
      ComPtr<IMailMsgRecipients> copyRecipients;
      const char* name = "copy@y.test";
      DWORD prop = IMMPID_RP_ADDRESS_SMTP, index = 0;
      if (FAILED(m->PutStringA(IMMPID_MP_RFC822_MSG_SUBJECT, "forked")) ||
          FAILED(m->ForkForRecipients(copy.put(), list.put())) || FAILED(list->AddPrimary(1, &name, &prop, &index)) ||
          FAILED(copy->QueryInterface(IID_IMailMsgRecipients, copyRecipients.put_void())) ||
          FAILED(copyRecipients->WriteList(list.get())) || FAILED(copy->Commit()) ||
          FAILED(server->SubmitMessage(copy.get())))
        return E_FAIL;
    }
    return kRoutingNoRouter;
  }
  std::vector<bool> Outcomes() {
    std::lock_guard<std::mutex> g(m_lock);
    return outcomes;
  }

 private:
  std::mutex m_lock;
  std::vector<bool> outcomes;
};

// Each report a sink registered is called once, when its mail's
// transaction ends: not handed on while the back port refuses the mail
// (answered 451, to come again), handed on once it takes it.
TEST(MailPipeline, HandOffReportsTellWhetherTheMailWasHandedOn) {
  BackServer back;
  std::string why;
  ASSERT_TRUE(back.Start(why)) << why;
  const HostSettings settings = back.Host();
  ReportingSink sink;
  MailPipeline pipeline(settings, sink, MailMessageMaker(settings, {}));
  const auto mail = [] { return test_content::ContentOf("Subject: fork me\r\n\r\nbody\r\n"); };
  back.port.refusing = true;
  EXPECT_EQ(pipeline.Deliver(BackServer::Mail(), mail()).code, 451);
  EXPECT_EQ(sink.Outcomes(), (std::vector<bool>{false, false})) << "the mail and its fork";
  back.port.refusing = false;
  EXPECT_EQ(pipeline.Deliver(BackServer::Mail(), mail()).code, 250);
  EXPECT_EQ(sink.Outcomes(), (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(back.port.received(), (std::map<std::string, int>{{"a@y.test", 1}, {"copy@y.test", 1}}));
}

}  // namespace
}  // namespace velmoran::exchange::smtp
