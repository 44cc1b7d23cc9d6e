// The Postfix filter loop with the host's SMTP server and re-injection in
// the filter's place: mail for several recipients comes back through
// Postfix's private socket with XFORWARD of the original client and arrives
// byte for byte.
#include <gtest/gtest.h>

#include <mutex>

#include "standins/exchange/smtp/reinject.h"
#include "standins/exchange/smtp/smtp_server.h"
#include "standins/exchange/smtp/tests/content_text.h"
#include "tests/support/postfix_loop.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::smtp {
namespace {

class ReinjectingHandler : public MailHandler {
 public:
  explicit ReinjectingHandler(const HostSettings& s) : m_reinjector(s) {}
  Reply Deliver(const Envelope& envelope, std::shared_ptr<mailmsg::ContentBytes> content) override {
    {
      std::lock_guard<std::mutex> g(mu);
      seen.push_back(envelope);
    }
    std::string why;
    if (m_reinjector.Reinject(envelope, envelope.recipients, test_content::ContentText(content), why))
      return {250, "2.0.0 Ok"};
    return {451, "4.3.0 " + why};
  }
  std::mutex mu;
  std::vector<Envelope> seen;

 private:
  Reinjector m_reinjector;
};

std::string WithoutFirstReceived(std::string text) {
  // Postfix adds its Received field (two or three lines) at the top.
  size_t end = text.find("\n", 0);
  while (end != std::string::npos && end + 1 < text.size() && (text[end + 1] == ' ' || text[end + 1] == '\t'))
    end = text.find("\n", end + 1);
  return text.compare(0, 9, "Received:") == 0 ? WithoutFirstReceived(text.substr(end + 1)) : text;
}

TEST(PostfixLoop, MailPassesTheFilterAndArrivesByteForByte) {
  if (!test::PostfixLoop::Installed()) GTEST_SKIP() << "postfix is not installed";
  test::TempRoot root;
  test::PostfixLoop loop;
  std::string why;
  ASSERT_TRUE(loop.Start(why, {"ann", "bob", "cy"})) << why;
  HostSettings settings;
  settings.listenPort = loop.filterPort();
  settings.backSocket = loop.BackSocket();
  settings.workers = 2;
  ReinjectingHandler handler(settings);
  SmtpServer server(settings, handler);
  ASSERT_TRUE(server.Start(why)) << why;

  const std::string content =
      "From: Sender <s@outside.test>\r\nTo: ann@example.test\r\nSubject: loop\r\nMessage-ID: <1@outside.test>\r\n"
      "Date: Mon, 14 Dec 2026 12:00:00 +0000\r\n"
      "\r\nline one\r\n.leading dot\r\n\r\n8-bit: \xc3\xa9t\xc3\xa9\r\n";
  ASSERT_TRUE(loop.Send({"s@outside.test",
                         {"ann@example.test", "bob@example.test", "cy@example.test"},
                         content,
                         "192.0.2.44",
                         "outside.test"},
                        why))
      << why;
  for (const char* who : {"ann", "bob", "cy"}) {
    auto files = loop.WaitForMail(who, 1, 20000);
    ASSERT_EQ(files.size(), 1u) << who << "\n" << loop.Log();
    std::string got = test::ReadFileBytes(files[0]);
    // Maildir files end lines with LF.
    std::string expected = content;
    for (size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.replace(at, 2, "\n");
    EXPECT_EQ(WithoutFirstReceived(WithoutFirstReceived(got.substr(got.find("Received:")))), expected) << got;
  }
  std::lock_guard<std::mutex> g(handler.mu);
  ASSERT_EQ(handler.seen.size(), 1u);
  EXPECT_EQ(handler.seen[0].xforward[XforwardField::Addr], "192.0.2.44");
  EXPECT_EQ(handler.seen[0].xforward[XforwardField::Helo], "outside.test");
  // The back port saw the original client, not the host.
  EXPECT_NE(loop.Log().find("client=unknown[192.0.2.44]"), std::string::npos) << loop.Log();
}

// A mail the filter never takes (nothing listens on its port) goes back to
// its sender once its queue lifetime is over (here: at its first failure)
// with its header block only: its content never leaves the queue past the
// filter.
TEST(PostfixLoop, AMailNeverFilteredGoesBackWithoutItsContent) {
  if (!test::PostfixLoop::Installed()) GTEST_SKIP() << "postfix is not installed";
  test::TempRoot root;
  test::PostfixLoop loop;
  std::string why;
  ASSERT_TRUE(
      loop.Start(why, {"ann", "bob"}, "example.test", 4, "maximal_queue_lifetime = 0\nbounce_queue_lifetime = 0\n"))
      << why;
  const std::string body = "the content that the filter would have stopped\r\n";
  ASSERT_TRUE(loop.Send({"ann@example.test",
                         {"bob@example.test"},
                         "From: ann@example.test\r\nTo: bob@example.test\r\nSubject: never filtered\r\n\r\n" + body,
                         "",
                         ""},
                        why))
      << why;
  const auto returned = loop.WaitForMail("ann", 1, 60000);
  ASSERT_EQ(returned.size(), 1u) << loop.Log();
  const std::string text = test::ReadFileBytes(returned[0]);
  EXPECT_NE(text.find("Undelivered Mail Returned to Sender"), std::string::npos) << text;
  EXPECT_NE(text.find("text/rfc822-headers"), std::string::npos) << text;
  EXPECT_EQ(text.find("the content that the filter"), std::string::npos) << text;
  EXPECT_TRUE(loop.WaitForMail("bob", 0, 0).empty());
}

}  // namespace
}  // namespace velmoran::exchange::smtp
