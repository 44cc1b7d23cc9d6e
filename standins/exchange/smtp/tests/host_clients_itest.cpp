// inetinfo (with the test routing sink, its settings from the registry)
// under a local account that opens 16 connections and sends NOOPs on them
// without ever reading a reply: a mail from the MTA still goes through
// within the command time-out, and SIGTERM still ends the host within
// seconds. The MTA's back port is a server of this test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "standins/exchange/smtp/host_settings.h"
#include "standins/exchange/smtp/smtp_client.h"
#include "standins/exchange/smtp/smtp_server.h"
#include "standins/exchange/smtp/tests/content_text.h"
#include "standins/exchange/smtp/tests/host_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/other_account.h"
#include "tests/support/temp_root.h"

namespace velmoran::exchange::smtp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kCommandTimeoutMs = 2000;
constexpr int kAttackConnections = 16;

class BackPort : public MailHandler {
 public:
  Reply Deliver(const Envelope&, std::shared_ptr<mailmsg::ContentBytes> content) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_contents.push_back(test_content::ContentText(content));
    return {250, "2.0.0 Ok: queued"};
  }
  std::vector<std::string> contents() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_contents;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_contents;
};

// The attack, in a child of another account: connects kAttackConnections
// times, then writes NOOPs on every connection as long as they are taken,
// reading nothing, until `control` is closed. Plain system calls only.
int Attack(uint16_t port, int control) {
  int fds[kAttackConnections];
  for (int& fd : fds) {
    fd = test::ConnectLoopback(port);
    if (fd < 0) return 1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Every connection gets a burst in turn, so all of them keep sending; the
  // stream stays whole NOOP lines (a write taken in part goes on where it
  // stopped).
  static const char kNoop[] = "NOOP\r\n";
  constexpr size_t kBurstLines = 4096;
  size_t at[kAttackConnections] = {};
  while (true) {
    for (int i = 0; i < kAttackConnections; ++i) {
      ssize_t n = 1;
      for (size_t line = 0; line < kBurstLines && n > 0; ++line) {
        while ((n = send(fds[i], kNoop + at[i], sizeof kNoop - 1 - at[i], MSG_NOSIGNAL)) > 0) {
          at[i] = (at[i] + static_cast<size_t>(n)) % (sizeof kNoop - 1);
          if (at[i] == 0) break;
        }
      }
    }
    pollfd p{control, POLLIN, 0};
    if (poll(&p, 1, 5) != 0) return 0;
  }
}

TEST(HostClients, NonReadingClientsDelayNoMailAndStopNothing) {
  if (!test::CanSwitchAccounts()) GTEST_SKIP() << "only root can play another account";
  test::TempRoot root;
  BackPort backPort;
  HostSettings backSettings;
  backSettings.listenPort = 0;
  SmtpServer back(backSettings, backPort);
  std::string why;
  ASSERT_TRUE(back.Start(why)) << why;
  const uint16_t port = test::FreeLoopbackPort();
  {
    plat::reg::Key key;
    ASSERT_EQ(plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kHostSettingsKey, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("ListenPort", port), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("BackPort", back.port()), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("CommandTimeoutMs", kCommandTimeoutMs), ERROR_SUCCESS);
  }
  ASSERT_TRUE(test_host::InstallHostAndSink());
  plat::proc::Process host;
  ASSERT_TRUE(test_host::StartHost(host));

  int control[2];
  ASSERT_EQ(pipe(control), 0);
  test::OtherAccountChild attacker;
  ASSERT_TRUE(attacker.Start(test::kOtherAccount, [&] {
    close(control[1]);
    return Attack(port, control[0]);
  }));
  close(control[0]);
  // Long enough for the attacker's connections to be taken and their
  // socket buffers to fill.
  std::this_thread::sleep_for(std::chrono::milliseconds(kCommandTimeoutMs / 2));

  const auto sent = Clock::now();
  SmtpClient client(10000);
  const std::string content = "Subject: through\r\n\r\nbody\r\n";
  bool delivered = client.Connect("127.0.0.1", port).code == 220 && client.Ehlo("mta.test").code == 250 &&
                   SendTransaction(client, {"XFORWARD ADDR=192.0.2.7"}, "s@x.test", {}, {"a@y.test"}, content, why);
  const auto took = Clock::now() - sent;
  EXPECT_TRUE(delivered) << why;
  EXPECT_LT(took, std::chrono::milliseconds(kCommandTimeoutMs));
  EXPECT_EQ(backPort.contents(), std::vector<std::string>{content});

  const auto stopping = Clock::now();
  host.Kill(SIGTERM);
  const bool ended = host.Wait(10000) == WAIT_OBJECT_0;
  EXPECT_TRUE(ended) << "inetinfo still runs 10 s after SIGTERM";
  if (!ended) {
    host.Kill(SIGKILL);
    host.Wait(10000);
  }
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
  close(control[1]);
  EXPECT_EQ(attacker.Wait(), 0);
}

}  // namespace
}  // namespace velmoran::exchange::smtp
