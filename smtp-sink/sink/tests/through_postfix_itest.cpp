// libnvsmtphk.so behind the real SMTP service host and Postfix, registered
// with regsvr32 as an administrator would: mail passes byte for byte, the
// direction follows the original client and the recipients, the pass mark
// and released items leave before the scan, and with the protection
// service stopped every mail passes at once. One agent, one Postfix and one
// inetinfo (with the test routing sink before the product's) serve the
// suite; the sink's trace in its library folder shows what it decided.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "platform/named/named.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "smtp-sink/message/own_stamp.h"
#include "smtp-sink/sink/sink_module.h"
#include "standins/exchange/pickup/pickup_folder.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/postfix_loop.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::smtpsink {
namespace {

namespace fs = std::filesystem;
using velmoran::test::Eventually;
using velmoran::test::LoopMail;

constexpr const char* kWarningSender = "postmaster@example.test";

// How long a mail may take through Postfix, the host and the sink on a busy
// machine (the first one also loads the sink).
constexpr auto kDelivery = std::chrono::seconds(60);

int RunTool(const std::vector<std::string>& argv, const std::string& stdinPath = {}) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.stdinPath = stdinPath;
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != ERROR_SUCCESS) return -1;
  if (p.Wait(60000) != WAIT_OBJECT_0) return -1;
  return static_cast<int>(p.ExitCode());
}

// How often `what` occurs in `text`.
size_t ThroughPostfixCount(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class SinkThroughPostfix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmoran::test::PostfixLoop::Installed()) return;
    root = new velmoran::test::TempRoot;
    agent = new velmoran::test::AgentService;
    ASSERT_TRUE(agent->Install());
    ASSERT_TRUE(agent->Start());
    ASSERT_TRUE(velmoran::test::Set(oid::kMibVersion, "1"));  // what set-up writes
    ASSERT_TRUE(velmoran::test::Set(oid::kInternalDomains, "example.test", true));
    ASSERT_TRUE(velmoran::test::Set(oid::kIntranetHosts, "10.20.0.0/16", true));
    // No scan server here: the spam and outbreak query would defer every
    // inbound mail, and a virus scan of a body any mail.
    for (const char* variable : {oid::transport::kSpamFiltering, oid::transport::kProactiveVirusThreatDetection})
      ASSERT_TRUE(velmoran::test::Set(std::string(oid::kInboundTransport) + variable, "0"));
    for (const char* direction : {oid::kInboundTransport, oid::kOutboundTransport, oid::kInternalTransport})
      ASSERT_TRUE(velmoran::test::Set(std::string(direction) + oid::transport::kVirusScan, "0"));
    // Programs are stripped from inbound mail and their sender is told, in
    // a text that names the mail's subject and the files; a body holding
    // "wire the money" is stopped in every direction.
    namespace t = oid::transport;
    std::string policy =
        std::string(oid::kNotificationSenderAddress) + " = \"" + kWarningSender + "\"\n" + oid::kMessageTemplatesTable +
        " = table\n| 1, \"Removed\", \"Removed from your mail: $SUBJECT\", "
        "\"Your mail $SUBJECT lost $NAMES-OF-INFECTED-FILES.\"\n" +
        oid::kFileListsTable + " = table\n| 1, \"Programs\", 1, \"*.exe\"\n| 1, \"Lures\", 0, \"wire the money\\n\"\n" +
        oid::kInboundTransport + t::kStripAttachments + " = 1\n" + oid::kInboundTransport + t::kStripAttachmentsList +
        " = \"Programs\"\n" + oid::kInboundTransport + t::kQuarantineStrippedAttachments + " = 0\n" +
        oid::kInboundTransport + t::kStripAttachmentsSenderNotificationTemplate + " = \"Removed\"\n";
    for (const char* direction : {oid::kInboundTransport, oid::kOutboundTransport, oid::kInternalTransport})
      policy += std::string(direction) + t::kFilterContent + " = 1\n" + direction + t::kDisallowedKeywordsMessageText +
                " = \"Lures\"\n" + direction + t::kActionOnDisallowedContent + " = 1\n";
    ASSERT_TRUE(velmoran::test::Import(root->path().string(), policy));
    loop = new velmoran::test::PostfixLoop;
    std::string why;
    ASSERT_TRUE(loop->Start(why, {"ann", "bob", "cy"})) << why;
    ASSERT_TRUE(loop->ConfigureHost());
    // The sink traces into its own folder.
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kDebugKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("DebugOutput", 1), ERROR_SUCCESS);
    fs::create_directories(SinkDir());
    fs::permissions(SinkDir(), fs::perms::owner_all);
    const fs::path library = SinkDir() / "libnvsmtphk.so";
    fs::copy_file(NVSMTPHK_MODULE, library);
    ASSERT_EQ(RunTool({INETINFO_BINARY, "--install"}), 0);
    ASSERT_EQ(RunTool({REGSVR32_BINARY, "/s", library.string()}), 0);
    ASSERT_EQ(RunTool({REGSVR32_BINARY, "/s", SMTP_TEST_SINK}), 0);
    // The protection service runs: its stop event exists, unsignalled.
    serviceStop = plat::CreateNamedEvent(kServiceStopEventName, true, false);
    ASSERT_NE(serviceStop, nullptr);
    host = new plat::proc::Process;
    plat::proc::SpawnOptions o;
    o.argv = {INETINFO_BINARY};
    ASSERT_EQ(plat::proc::Process::Spawn(o, *host), ERROR_SUCCESS);
    ASSERT_TRUE(Eventually([] {
      plat::svc::SERVICE_STATUS s;
      return plat::svc::QueryServiceStatus("SMTPSVC", s) == ERROR_SUCCESS &&
             s.currentState == plat::svc::SERVICE_RUNNING;
    }));
    // The first mail loads and starts the sink.
    SendAndExpectDelivery({"s@outside.test", {"ann@example.test"}, Mail("first"), "192.0.2.60", ""});
  }
  static void TearDownTestSuite() {
    if (host != nullptr) {
      host->Kill(SIGTERM);
      EXPECT_EQ(host->Wait(30000), WAIT_OBJECT_0);
    }
    if (serviceStop != nullptr) plat::CloseHandle(serviceStop);
    delete host;
    delete loop;
    delete agent;
    delete root;
    serviceStop = nullptr;
    host = nullptr;
    loop = nullptr;
    agent = nullptr;
    root = nullptr;
  }
  void SetUp() override {
    if (!velmoran::test::PostfixLoop::Installed()) GTEST_SKIP() << "postfix is not installed";
  }

  static fs::path SinkDir() { return *root / "sink"; }
  // The sink's trace written in inetinfo (regsvr32 writes one of its own).
  static std::string Trace() {
    for (const auto& entry : fs::directory_iterator(SinkDir())) {
      if (entry.path().extension() != ".log" || entry.path().filename().string().rfind("nvsmtphk_", 0) != 0) continue;
      std::string text = velmoran::test::ReadFileBytes(entry.path());
      if (text.find("current process is : inetinfo") != std::string::npos) return text;
    }
    return {};
  }
  static std::string Mail(const std::string& id, const std::string& extra = {}) {
    return "From: s@outside.test\r\nTo: ann@example.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
           "@outside.test>\r\nDate: Mon, 14 Dec 2026 12:00:00 +0000\r\n" + extra + "\r\nbody of " + id +
           "\r\n.dot line\r\n";
  }
  // Sends `mail` and waits until each recipient (of the domain) has one
  // more message, which must be `mail.content` unchanged.
  static void SendAndExpectDelivery(const LoopMail& mail) {
    std::vector<std::pair<std::string, size_t>> before;
    for (const std::string& to : mail.to) {
      const std::string local = to.substr(0, to.find('@'));
      before.emplace_back(local, loop->WaitForMail(local, 0, 0).size());
    }
    std::string why;
    ASSERT_TRUE(loop->Send(mail, why)) << why;
    for (const auto& [local, count] : before) {
      auto files = loop->WaitForMail(local, count + 1, static_cast<int>(kDelivery / std::chrono::milliseconds(1)));
      ASSERT_EQ(files.size(), count + 1) << local << loop->Log();
      bool found = false;
      for (const auto& f : files) found = found || velmoran::test::PostfixLoop::Delivered(f) == mail.content;
      EXPECT_TRUE(found) << local;
    }
  }

  static velmoran::test::TempRoot* root;
  static velmoran::test::AgentService* agent;
  static velmoran::test::PostfixLoop* loop;
  static plat::proc::Process* host;
  static plat::Handle serviceStop;
};

velmoran::test::TempRoot* SinkThroughPostfix::root = nullptr;
velmoran::test::AgentService* SinkThroughPostfix::agent = nullptr;
velmoran::test::PostfixLoop* SinkThroughPostfix::loop = nullptr;
plat::proc::Process* SinkThroughPostfix::host = nullptr;
plat::Handle SinkThroughPostfix::serviceStop = nullptr;

TEST_F(SinkThroughPostfix, SeveralRecipientsArriveByteForByte) {
  const size_t inbound = ThroughPostfixCount(Trace(), "messageType : inbound\n");
  SendAndExpectDelivery({"s@outside.test",
                         {"ann@example.test", "bob@example.test", "cy@example.test"},
                         Mail("several"),
                         "192.0.2.61",
                         ""});
  // The sink scanned the mail once, for all three.
  EXPECT_EQ(ThroughPostfixCount(Trace(), "messageType : inbound\n"), inbound + 1) << Trace();
}

TEST_F(SinkThroughPostfix, DirectionFollowsTheClientAndTheRecipients) {
  struct Case {
    const char* name;
    const char* client;  // XCLIENT ADDR=; null: submitted locally (sendmail)
    const char* to;
    const char* direction;
  } cases[] = {
      // Any local account can submit: no client address is not internal.
      {"local submission", nullptr, "bob@example.test", "inbound"},
      {"loopback client", "127.0.0.1", "bob@example.test", "inbound"},
      {"intranet host", "10.20.30.40", "bob@example.test", "internal"},
      {"other client", "192.0.2.77", "bob@example.test", "inbound"},
      {"all recipients outside", nullptr, "nobody@outside.test", "outbound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Trace();
    const std::string content = Mail(std::string("direction-") + c.name);
    std::string why;
    if (c.client == nullptr) {
      const fs::path file = *root / "submitted.eml";
      velmoran::test::WriteFileBytes(file, content);
      std::vector<std::string> sendmail = loop->SendmailCommand();
      // The null sender: the refused outside delivery makes no bounce.
      sendmail.insert(sendmail.end(), {"-i", "-f", "", c.to});
      ASSERT_EQ(RunTool(sendmail, file.string()), 0);
    } else {
      ASSERT_TRUE(loop->Send({"s@outside.test", {c.to}, content, c.client, ""}, why)) << why;
    }
    // Waits for the sink's line about the mail.
    ASSERT_TRUE(Eventually(
        [&] { return ThroughPostfixCount(Trace(), "messageType : ") > ThroughPostfixCount(before, "messageType : "); },
        kDelivery))
        << loop->Log();
    const std::string trace = Trace();
    EXPECT_EQ(ThroughPostfixCount(trace, std::string("messageType : ") + c.direction + "\n"),
              ThroughPostfixCount(before, std::string("messageType : ") + c.direction + "\n") + 1)
        << trace.substr(before.size());
  }
}

TEST_F(SinkThroughPostfix, PassMarkAndReleasedItemLeaveBeforeTheScan) {
  struct Case {
    const char* action;  // of the test sink, which runs first
    const char* traced;
  } cases[] = {
      {"mark-pass", "passthru\n"},
      {"mark-released 42", "Quarantine: RELEASE obj. qid:'42'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string before = Trace();
    SendAndExpectDelivery({"s@outside.test",
                           {"cy@example.test"},
                           Mail("exit", std::string("X-Test-Sink: ") + c.action + "\r\n"),
                           "192.0.2.62",
                           ""});
    const std::string trace = Trace();
    EXPECT_EQ(ThroughPostfixCount(trace, c.traced), ThroughPostfixCount(before, c.traced) + 1)
        << trace.substr(before.size());
    EXPECT_EQ(ThroughPostfixCount(trace, "messageType : "), ThroughPostfixCount(before, "messageType : "))
        << trace.substr(before.size());
  }
}

// A notification mail goes through the pickup folder, pickupd and Postfix
// into the sink, which scans it like any mail: one that carries an
// outsider's lure (in the subject or a file name it reports, to a sender
// the outsider named) is stopped there without a notification about it; a
// harmless one arrives with the sink's Message-ID and stamp.
TEST_F(SinkThroughPostfix, NotificationMailsAreScannedAndWhatIsFoundStopsThemQuietly) {
  std::vector<std::string> argv = {PICKUPD_BINARY, "--folder", pickup::FindPickupFolder(), "--interval", "100"};
  const std::vector<std::string> sendmail = loop->SendmailCommand();
  argv.insert(argv.end(), {"--sendmail", sendmail[0]});
  for (size_t i = 1; i < sendmail.size(); ++i) argv.insert(argv.end(), {"--sendmail-arg", sendmail[i]});
  plat::proc::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.stdoutPath = spawn.stderrPath = (*root / "pickupd.out").string();
  plat::proc::Process consumer;
  ASSERT_EQ(plat::proc::Process::Spawn(spawn, consumer), ERROR_SUCCESS);
  struct StopOnExit {
    plat::proc::Process& process;
    ~StopOnExit() {
      process.Kill(SIGTERM);
      process.Wait(30000);
    }
  } stop{consumer};

  struct Case {
    const char* subject;
    const char* file;
    bool delivered;
  } cases[] = {
      {"wire the money today", "invoice.exe", false},
      {"quarterly figures", "wire the money.exe", false},
      {"harmless figures", "tool.exe", true},
  };
  const std::string kStopped = "Own notification with findings: it is stopped\n";
  for (const Case& c : cases) {
    const std::string before = Trace();
    const size_t toBob = loop->WaitForMail("bob", 0, 0).size();
    const std::string mail = std::string("From: bob@example.test\r\nTo: ann@example.test\r\nSubject: ") + c.subject +
                             "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                             "--b1\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
                             "--b1\r\nContent-Type: application/octet-stream; name=\"" +
                             c.file + "\"\r\nContent-Disposition: attachment; filename=\"" + c.file +
                             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\nTVqQAAMAAAA=\r\n--b1--\r\n";
    // An outsider's mail in the name of bob.
    std::string why;
    ASSERT_TRUE(loop->Send({"bob@example.test", {"ann@example.test"}, mail, "192.0.2.64", ""}, why)) << why;
    if (c.delivered) {
      const auto files = loop->WaitForMail("bob", toBob + 1, 30000);
      ASSERT_EQ(files.size(), toBob + 1) << loop->Log() << velmoran::test::ReadFileBytes(*root / "pickupd.out");
      std::string notification;
      for (const auto& f : files) {
        std::string text = velmoran::test::PostfixLoop::Delivered(f);
        if (text.find(std::string("Your mail ") + c.subject) != std::string::npos) notification = text;
      }
      ASSERT_FALSE(notification.empty());
      EXPECT_NE(notification.find(c.file), std::string::npos) << notification;
      mime::CMfcHeaders headers(notification.substr(0, notification.find("\r\n\r\n") + 2).c_str());
      mime::CMfcField* id = headers.FindField("Message-ID");
      ASSERT_NE(id, nullptr);
      EXPECT_TRUE(std::regex_match(std::string(id->FieldBodyStr().data(), id->FieldBodyStr().length()),
                                   std::regex("0[0-9]{17}[0-9A-NP-Z]{3}@.*")))
          << notification;
      EXPECT_NE(headers.FindField(kOwnStampField), nullptr) << notification;
    } else {
      ASSERT_TRUE(Eventually(
          [&] { return ThroughPostfixCount(Trace(), kStopped) == ThroughPostfixCount(before, kStopped) + 1; },
          std::chrono::seconds(30)))
          << c.subject << "\n"
          << Trace().substr(before.size());
      for (const auto& f : loop->WaitForMail("bob", 0, 0))
        EXPECT_EQ(velmoran::test::PostfixLoop::Delivered(f).find("wire the money"), std::string::npos) << c.subject;
    }
    // One notification, none about it; both mails were scanned.
    const std::string trace = Trace();
    EXPECT_EQ(ThroughPostfixCount(trace, "SendIMailMessage()\n"),
              ThroughPostfixCount(before, "SendIMailMessage()\n") + 1)
        << c.subject;
    EXPECT_EQ(ThroughPostfixCount(trace, "messageType : "), ThroughPostfixCount(before, "messageType : ") + 2)
        << c.subject << "\n"
        << trace.substr(before.size());
  }
}

// Signals the service's stop event for good: declared last in the suite.
// Postfix keeps every mail (deferred), none passes unscanned.
TEST_F(SinkThroughPostfix, WithTheServiceStoppedEveryMailIsDeferred) {
  ASSERT_TRUE(plat::SetEvent(serviceStop));
  ASSERT_TRUE(Eventually([] { return Trace().find("g_hStopEvent IS SET (Agent is DOWN)!") != std::string::npos; }))
      << Trace();
  const std::string before = Trace();
  std::vector<size_t> delivered;
  for (const char* who : {"ann", "bob", "cy"}) {
    delivered.push_back(loop->WaitForMail(who, 0, 0).size());
    std::string why;
    ASSERT_TRUE(loop->Send(
        {"s@outside.test", {std::string(who) + "@example.test"}, Mail(std::string("stopped-") + who), "192.0.2.63", ""},
        why))
        << why;
  }
  // Waits for the sink's refusal of each mail, then for the three in Postfix's queue.
  EXPECT_TRUE(Eventually(
      [&] {
        return ThroughPostfixCount(Trace(), "g_hStopEvent is signaled!\n") >=
               ThroughPostfixCount(before, "g_hStopEvent is signaled!\n") + 3;
      },
      kDelivery))
      << Trace().substr(before.size());
  EXPECT_TRUE(Eventually([] { return loop->QueuedCount() >= 3; }, kDelivery)) << loop->Queue();
  const std::string trace = Trace();
  EXPECT_EQ(ThroughPostfixCount(trace, "messageType : "), ThroughPostfixCount(before, "messageType : "));
  size_t i = 0;
  for (const char* who : {"ann", "bob", "cy"}) EXPECT_EQ(loop->WaitForMail(who, 0, 0).size(), delivered[i++]) << who;
}

}  // namespace
}  // namespace velmoran::smtpsink
