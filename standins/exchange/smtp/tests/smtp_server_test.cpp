// The SMTP server against a handler double, driven over loopback by the
// host's own client and by raw pipelined bytes: what the handler receives,
// what the client reads back, and the limits that drop a client.
#include "standins/exchange/smtp/smtp_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/exchange/smtp/reinject.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "standins/exchange/smtp/tests/content_text.h"
#include "tests/support/foreign_account.h"
#include "tests/support/loopback_port.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_folder.h"

namespace velmoran::exchange::smtp {
namespace {

class RecordingHandler : public MailHandler {
 public:
  Reply Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes> content) override {
    std::lock_guard<std::mutex> g(mu);
    envelopes.push_back(envelope);
    contents.push_back(test_content::ContentText(content));
    return answer;
  }
  std::mutex mu;
  std::vector<Envelope> envelopes;
  std::vector<std::string> contents;
  Reply answer{250, "2.0.0 Ok: delivered"};
};

class SmtpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.listenPort = 0;
    settings.workers = 2;
    settings.maxMessageBytes = 2000;
    settings.maxRecipients = 3;
    settings.maxErrors = 4;
    settings.commandTimeoutMs = 500;
  }
  void Start() {
    server = std::make_unique<SmtpServer>(settings, handler);
    std::string why;
    ASSERT_TRUE(server->Start(why)) << why;
  }
  // Sends `bytes` at once and reads until the server closes.
  std::string Raw(const std::string& bytes) {
    int fd = test::ConnectLoopback(server->port());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    close(fd);
    return all;
  }
  // What `connections` connections of another local account read when each
  // sends `bytes` and is read until the server closes it (or 0.5 s pass); the
  // connections stay open until all have been read. Plain system calls
  // only: the child is forked from a test with threads.
  std::vector<std::string> RawAsOtherAccount(const std::string& bytes, int connections = 1) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const uint16_t port = server->port();
    test::OtherAccountChild child;
    EXPECT_TRUE(child.Start(test::kOtherAccount, [&] {
      close(pipeFds[0]);
      int fds[8];
      for (int i = 0; i < connections && i < 8; ++i) {
        fds[i] = test::ConnectLoopback(port);
        if (fds[i] < 0 || send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return 1;
        timeval limit{0, 500000};
        setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buf[4096];
        ssize_t n;
        while ((n = recv(fds[i], buf, sizeof buf, 0)) > 0) {
          if (write(pipeFds[1], buf, static_cast<size_t>(n)) != n) return 1;
        }
        if (write(pipeFds[1], "\0", 1) != 1) return 1;
      }
      return 0;
    }));
    close(pipeFds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    EXPECT_EQ(child.Wait(), 0);
    std::vector<std::string> out;
    for (size_t at = 0, end; (end = all.find('\0', at)) != std::string::npos; at = end + 1)
      out.push_back(all.substr(at, end - at));
    return out;
  }

  HostSettings settings;
  RecordingHandler handler;
  std::unique_ptr<SmtpServer> server;
};

TEST_F(SmtpServerTest, ClientTransactionReachesTheHandler) {
  Start();
  SmtpClient client(5000);
  ASSERT_EQ(client.Connect("127.0.0.1", server->port()).code, 220);
  ASSERT_EQ(client.Ehlo("postfix.test").code, 250);
  EXPECT_TRUE(client.HasExtension("XFORWARD"));
  EXPECT_TRUE(client.HasExtension("pipelining"));
  EXPECT_EQ(client.Command("XFORWARD NAME=client.test ADDR=192.0.2.9 PORT=25").code, 250);
  EXPECT_EQ(client.Command("XFORWARD PROTO=ESMTP HELO=helo.test IDENT=[UNAVAILABLE] SOURCE=REMOTE").code, 250);
  EXPECT_EQ(client.Command("MAIL FROM:<s@x.test> SIZE=120 BODY=8BITMIME").code, 250);
  EXPECT_EQ(client.Command("XFORWARD ADDR=1.2.3.4").code, 503);
  EXPECT_EQ(client.Command("RCPT TO:<a@y.test>").code, 250);
  EXPECT_EQ(client.Command("RCPT TO:<b@y.test> NOTIFY=NEVER").code, 250);
  EXPECT_EQ(client.Command("DATA").code, 354);
  const std::string content = "Subject: hi\r\n\r\n.leading dot\r\nend\r\n";
  SmtpReply r = client.SendContent(content);
  EXPECT_EQ(r.code, 250);
  EXPECT_EQ(r.lines.at(0), "2.0.0 Ok: delivered");

  // The next transaction starts without the XFORWARD of the first.
  handler.answer = {451, "4.3.0 Error: try again later"};
  EXPECT_EQ(client.Command("MAIL FROM:<>").code, 250);
  EXPECT_EQ(client.Command("RCPT TO:<c@y.test>").code, 250);
  EXPECT_EQ(client.Command("DATA").code, 354);
  EXPECT_EQ(client.SendContent("x").code, 451);
  EXPECT_EQ(client.Command("QUIT").code, 221);

  std::lock_guard<std::mutex> g(handler.mu);
  ASSERT_EQ(handler.envelopes.size(), 2u);
  const Envelope& e = handler.envelopes[0];
  EXPECT_EQ(e.clientAddress, "127.0.0.1");
  EXPECT_EQ(e.heloName, "postfix.test");
  EXPECT_EQ(e.mailFrom, "s@x.test");
  EXPECT_EQ(e.mailParameters, "BODY=8BITMIME");
  EXPECT_EQ(e.recipients, (std::vector<std::string>{"a@y.test", "b@y.test"}));
  EXPECT_EQ(e.xforward[XforwardField::Addr], "192.0.2.9");
  EXPECT_EQ(e.xforward[XforwardField::Helo], "helo.test");
  EXPECT_FALSE(e.xforward[XforwardField::Ident]);
  EXPECT_EQ(handler.contents[0], content);
  EXPECT_FALSE(handler.envelopes[1].xforward.any());
  EXPECT_EQ(handler.envelopes[1].mailFrom, "");
  EXPECT_EQ(handler.contents[1], "x\r\n");
}

TEST_F(SmtpServerTest, PipelinedCommandsAreAnsweredInOrder) {
  Start();
  std::string all =
      Raw("EHLO a\r\nMAIL FROM:<s@x>\r\nRCPT TO:<a@y>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nRCPT TO:<d@y>\r\n"
          "DATA\r\nbody\r\n.\r\nRCPT TO:<e@y>\r\nMAIL FROM:<s@x> SIZE=5000\r\nRSET\r\nNOOP\r\nQUIT\r\n");
  std::vector<std::string> codes;
  for (size_t at = 0; at < all.size(); at = all.find("\r\n", at) + 2)
    if (all[at + 3] == ' ') codes.push_back(all.substr(at, 3));
  EXPECT_EQ(codes, (std::vector<std::string>{"220", "250", "250", "250", "250", "250", "452", "354", "250", "503",
                                             "552", "250", "250", "221"}))
      << all;
  std::lock_guard<std::mutex> g(handler.mu);
  ASSERT_EQ(handler.envelopes.size(), 1u);
  EXPECT_EQ(handler.envelopes[0].recipients.size(), 3u);
}

TEST_F(SmtpServerTest, LimitsDropTheClient) {
  Start();
  // Too many bad commands.
  EXPECT_NE(Raw("BOGUS\r\nBOGUS\r\nMAIL FROM:<a>\r\nBOGUS\r\nNOOP\r\n").find("421 4.7.0"), std::string::npos);
  // A message over the size limit is refused and never handed on.
  std::string big =
      Raw("HELO a\r\nMAIL FROM:<s@x>\r\nRCPT TO:<a@y>\r\nDATA\r\n" + std::string(3000, 'b') + "\r\n.\r\nQUIT\r\n");
  EXPECT_NE(big.find("552 5.3.4"), std::string::npos) << big;
  // A client that goes silent, or trickles a line, is dropped at the time-out.
  for (const std::string& start : {std::string("HELO a\r\n"), std::string("HELO a\r\nNO")}) {
    int fd = test::ConnectLoopback(server->port());
    ASSERT_GE(fd, 0);
    send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_NE(all.find("421 4.4.2"), std::string::npos) << all;
  }
  std::lock_guard<std::mutex> g(handler.mu);
  EXPECT_TRUE(handler.envelopes.empty());
}

// XFORWARD speaks for another client: it is offered to and taken from the
// MTA only (root, or the account PostfixAccount names).
TEST_F(SmtpServerTest, XforwardIsTakenFromTheMtaOnly) {
  if (!test::CanSwitchAccounts()) GTEST_SKIP() << "only root can play another account";
  struct Case {
    const char* what;
    const char* postfixAccount;
    bool otherAccount;
    bool taken;
  } cases[] = {
      {"root", "postfix", false, true},
      {"another local account", "postfix", true, false},
      {"the account PostfixAccount names", "nobody", true, true},
  };
  const std::string session =
      "EHLO a\r\nXFORWARD ADDR=192.0.2.9 HELO=far.test\r\nMAIL FROM:<s@x>\r\nRCPT TO:<a@y>\r\nDATA\r\nx\r\n.\r\n"
      "QUIT\r\n";
  for (const Case& c : cases) {
    settings.postfixAccount = c.postfixAccount;
    Start();
    const std::string reply = c.otherAccount ? RawAsOtherAccount(session).at(0) : Raw(session);
    EXPECT_EQ(reply.find("250 XFORWARD ") != std::string::npos, c.taken) << c.what << "\n" << reply;
    EXPECT_EQ(reply.find("550 5.7.0") == std::string::npos, c.taken) << c.what << "\n" << reply;
    server.reset();
    std::lock_guard<std::mutex> g(handler.mu);
    ASSERT_EQ(handler.envelopes.size(), 1u) << c.what << "\n" << reply;
    EXPECT_EQ(handler.envelopes[0].xforward[XforwardField::Addr].has_value(), c.taken) << c.what;
    EXPECT_EQ(handler.envelopes[0].fromMta, c.taken) << c.what;
    handler.envelopes.clear();
    handler.contents.clear();
  }
}

// One local account is served on at most MaxClientConnections workers: its
// next connection is answered 421 while the MTA still finds a worker.
TEST_F(SmtpServerTest, AnotherAccountIsServedOnItsShareOfTheWorkers) {
  if (!test::CanSwitchAccounts()) GTEST_SKIP() << "only root can play another account";
  settings.workers = 4;
  settings.maxClientConnections = 2;
  settings.commandTimeoutMs = 30000;
  Start();
  // Each connection of the other account says nothing and stays open while
  // the next one is made.
  std::vector<std::string> greetings = RawAsOtherAccount("", 3);
  ASSERT_EQ(greetings.size(), 3u);
  EXPECT_EQ(greetings[0].rfind("220 ", 0), 0u) << greetings[0];
  EXPECT_EQ(greetings[1].rfind("220 ", 0), 0u) << greetings[1];
  EXPECT_EQ(greetings[2].rfind("421 4.7.0", 0), 0u) << greetings[2];
}

// Re-injection into this server: a kept connection that the server dropped
// meanwhile (its idle time-out, a 421 waiting unread) costs nothing, and a
// recipient refused within a pipelined group leaves no mail behind.
TEST_F(SmtpServerTest, ReinjectionSurvivesADroppedConnectionAndNeverSendsAPartialMail) {
  Start();
  HostSettings back = settings;
  back.backPort = server->port();
  Reinjector reinjector(back);
  Envelope original;
  original.mailFrom = "s@x.test";
  original.xforward[XforwardField::Addr] = "192.0.2.9";
  std::string why;
  for (const char* text : {"one", "two"})
    ASSERT_TRUE(reinjector.Reinject(original, {"a@y.test"}, std::string("Subject: ") + text + "\r\n\r\nx\r\n", why))
        << why;
  std::this_thread::sleep_for(std::chrono::milliseconds(settings.commandTimeoutMs + 300));
  EXPECT_TRUE(reinjector.Reinject(original, {"a@y.test"}, "Subject: three\r\n\r\nx\r\n", why)) << why;
  EXPECT_FALSE(reinjector.Reinject(original, {"a@y.test", "b@y.test", "c@y.test", "d@y.test"},
                                   "Subject: four\r\n\r\nx\r\n", why));
  EXPECT_EQ(why.rfind("RCPT d@y.test: 452", 0), 0u) << why;
  EXPECT_TRUE(reinjector.Reinject(original, {"b@y.test"}, "Subject: five\r\n\r\nx\r\n", why)) << why;
  std::lock_guard<std::mutex> g(handler.mu);
  ASSERT_EQ(handler.contents.size(), 4u);
  EXPECT_EQ(handler.contents[2], "Subject: three\r\n\r\nx\r\n");
  EXPECT_EQ(handler.envelopes[2].xforward[XforwardField::Addr], "192.0.2.9");
  EXPECT_EQ(handler.contents[3], "Subject: five\r\n\r\nx\r\n");
  EXPECT_EQ(handler.envelopes[3].recipients, std::vector<std::string>{"b@y.test"});
}

// Mail re-injected skips the filter: the back port's Unix socket is used only
// when root or the MTA's account serves it, and nothing is sent to another.
TEST(Reinjector, BackSocketServedByAnotherAccountIsRefused) {
  if (!test::CanSwitchAccounts()) GTEST_SKIP() << "only root can play another account";
  test::TempFolder dir("inetinfo-back");
  ASSERT_FALSE(dir.empty());
  const std::filesystem::path socket = dir / "back.sock";
  test::ForeignListener listener(socket);
  ASSERT_TRUE(listener.ok());
  HostSettings back;
  back.backSocket = socket.string();
  back.reinjectTimeoutMs = 2000;
  Reinjector reinjector(back);
  Envelope original;
  original.mailFrom = "s@x.test";
  std::string why;
  EXPECT_FALSE(reinjector.Reinject(original, {"a@y.test"}, "Subject: s\r\n\r\nx\r\n", why));
  EXPECT_NE(why.find("runs as account " + std::to_string(test::kOtherAccount)), std::string::npos) << why;
  test::ForeignListener::Seen seen = listener.Stop();
  EXPECT_EQ(seen.connections, 1);
  EXPECT_EQ(seen.bytes, 0);
}

// The same over TCP: a back port another account took while the MTA's
// listener was down is sent nothing (the mail waits: the host answers "try
// later"), and once the MTA listens there again the mail goes.
TEST(Reinjector, BackPortTakenByAnotherAccountGetsNothingUntilTheMtaHasItBack) {
  if (!test::CanSwitchAccounts()) GTEST_SKIP() << "only root can play another account";
  const uint16_t port = test::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  HostSettings back;
  back.backPort = port;
  back.reinjectTimeoutMs = 2000;
  Reinjector reinjector(back);
  Envelope original;
  original.mailFrom = "s@x.test";
  const std::string mail = "Subject: s\r\n\r\nx\r\n";
  std::string why;
  {
    // It speaks first, as the MTA would, and takes whatever comes.
    test::ForeignListener squatter(port, "220 squatter ESMTP\r\n");
    ASSERT_TRUE(squatter.ok());
    EXPECT_FALSE(reinjector.Reinject(original, {"a@y.test"}, mail, why));
    EXPECT_NE(why.find("runs as account " + std::to_string(test::kOtherAccount)), std::string::npos) << why;
    test::ForeignListener::Seen seen = squatter.Stop();
    EXPECT_EQ(seen.connections, 1);
    EXPECT_EQ(seen.bytes, 0);
  }
  RecordingHandler mta;
  HostSettings mtaSettings;
  mtaSettings.listenPort = port;
  SmtpServer server(mtaSettings, mta);
  ASSERT_TRUE(server.Start(why)) << why;
  EXPECT_TRUE(reinjector.Reinject(original, {"a@y.test"}, mail, why)) << why;
  std::lock_guard<std::mutex> g(mta.mu);
  ASSERT_EQ(mta.contents.size(), 1u);
  EXPECT_EQ(mta.contents[0], mail);
}

// A mail past the spool threshold is read into an unnamed file of the spool
// folder, never whole into memory, and its re-injection, read from there in
// pieces, hands the next server every byte: dots, bare CRs, 8-bit bytes and
// lines longer than a piece included.
TEST(LargeMail, HeldOnDiskAndReinjectedByteForByte) {
  test::TempFolder spool("spool");
  ASSERT_FALSE(spool.empty());
  RecordingHandler next;
  HostSettings nextSettings;
  nextSettings.listenPort = 0;
  SmtpServer nextServer(nextSettings, next);
  std::string why;
  ASSERT_TRUE(nextServer.Start(why)) << why;

  class Relay : public MailHandler {
   public:
    explicit Relay(const HostSettings& s) : m_reinjector(s) {}
    Reply Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes> content) override {
      onFile = content->onFile();
      std::string problem;
      auto read = [&content](size_t offset, char* out, size_t length) {
        return content->Read(offset, reinterpret_cast<BYTE*>(out), length);
      };
      if (m_reinjector.Reinject(envelope, envelope.recipients, content->size(), read, problem))
        return {250, "2.0.0 Ok"};
      return {451, "4.3.0 " + problem};
    }
    bool onFile = false;

   private:
    Reinjector m_reinjector;
  };
  HostSettings settings;
  settings.listenPort = 0;
  settings.backPort = nextServer.port();
  settings.maxMessageBytes = 8u * 1024u * 1024u;
  Relay relay(settings);
  SmtpServer server(settings, relay, mailmsg::ContentStore{spool.string(), 64 * 1024});
  ASSERT_TRUE(server.Start(why)) << why;

  std::string content = "Subject: large\r\n\r\n";
  for (int i = 0; content.size() < 3 * SmtpClient::kContentPieceBytes; ++i) {
    content += (i % 7 == 0 ? ".dot line " : "line ") + std::to_string(i) + " \xe9\xff\r";
    content += i % 11 == 0 ? std::string(70000, 'x') + "\r\n" : "bare CR before this\r\n";
    if (i % 13 == 0) content += ".\r\n..\r\n";
  }
  SmtpClient client(30000);
  ASSERT_EQ(client.Connect("127.0.0.1", server.port()).code, 220);
  ASSERT_EQ(client.Ehlo("mta.test").code, 250);
  ASSERT_TRUE(SendTransaction(client, "s@x.test", {}, {"a@y.test"}, content, why)) << why;
  EXPECT_TRUE(relay.onFile);
  EXPECT_TRUE(std::filesystem::is_empty(spool.path())) << "spooled mails have no names";
  std::lock_guard<std::mutex> g(next.mu);
  ASSERT_EQ(next.contents.size(), 1u);
  EXPECT_TRUE(next.contents[0] == content) << "the re-injected mail differs";
}

TEST(DotStuff, StuffsAndEnds) {
  EXPECT_EQ(DotStuff(""), ".\r\n");
  EXPECT_EQ(DotStuff("a\r\n.b\n..\r\nc"), "a\r\n..b\r\n...\r\nc\r\n.\r\n");
  // In pieces, cut anywhere, the same.
  const std::string text = "a\r\n.b\n..\r\nc\r\r\n.";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    DotStuffer stuffer;
    std::string out;
    stuffer.Add(std::string_view(text).substr(0, cut), out);
    stuffer.Add(std::string_view(text).substr(cut), out);
    stuffer.End(out);
    EXPECT_EQ(out, DotStuff(text)) << cut;
  }
}

}  // namespace
}  // namespace velmoran::exchange::smtp
