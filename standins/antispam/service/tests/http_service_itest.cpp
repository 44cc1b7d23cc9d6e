// The classification service served from the test process: callers of
// another account on its Unix socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "standins/antispam/service/http_service.h"
#include "tests/support/foreign_account.h"
#include "tests/support/temp_root.h"

namespace velmoran::antispam {
namespace {

// The service on its own thread for the life of the object.
class Running {
 public:
  explicit Running(ClassificationService::Options options) : m_service(std::move(options)) {
    std::string error;
    m_started = m_service.Start(error);
    EXPECT_TRUE(m_started) << error;
    if (m_started) m_thread = std::thread([this] { m_service.Run(); });
  }
  ~Running() {
    m_service.Stop();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  ClassificationService m_service;
  bool m_started = false;
  std::thread m_thread;
};

// Sends a whole request and reads the answer until the service closes.
std::string Exchange(int fd, const std::string& request) {
  std::string answer;
  if (fd < 0) return answer;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n; poll(&p, 1, 10000) > 0 && (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  close(fd);
  return answer;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// On its Unix socket the service answers root and its own account only.
TEST(ClassificationService, UnixSocketServesTrustedAccountsOnly) {
  velmoran::test::TempRoot root;
  chmod(root.path().c_str(), 0755);
  ClassificationService::Options options;
  options.socket = root / "run/asapd/asapd.sock";
  Running service(options);
  const std::string ping = "GET /ping HTTP/1.1\r\n\r\n";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  options.socket.native().copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(StatusLine(Exchange(fd, ping)), "HTTP/1.1 200 OK");
  if (!velmoran::test::CanSwitchAccounts()) GTEST_SKIP() << "switching to another account needs root";
  EXPECT_EQ(StatusLine(velmoran::test::ForeignRequest(options.socket, ping)), "HTTP/1.1 403 Forbidden");
}

}  // namespace
}  // namespace velmoran::antispam
