// The SMTP server against a handler double, driven over loopback by the
// host's own client and by raw pipelined bytes: what the handler receives,
// what the client reads back, and the limits that drop a client.
#include "standins/exchange/smtp/smtp_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standins/exchange/smtp/reinject.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "tests/support/loopback_port.h"

namespace velmoran::exchange::smtp {
namespace {

class RecordingHandler : public MailHandler {
 public:
  Reply Deliver(const Envelope& envelope, std::string content) override {
    std::lock_guard<std::mutex> g(mu);
    envelopes.push_back(envelope);
    contents.push_back(std::move(content));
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

TEST(DotStuff, StuffsAndEnds) {
  EXPECT_EQ(DotStuff(""), ".\r\n");
  EXPECT_EQ(DotStuff("a\r\n.b\n..\r\nc"), "a\r\n..b\r\n...\r\nc\r\n.\r\n");
}

}  // namespace
}  // namespace velmoran::exchange::smtp
