// The classification service served from the test process: hostile clients
// on TCP and on its Unix socket against its limits and its account check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "standins/antispam/service/http_service.h"
#include "tests/support/foreign_account.h"
#include "tests/support/temp_root.h"

namespace velmoran::antispam {
namespace {

using Clock = std::chrono::steady_clock;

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
  uint16_t port() const { return m_service.Port(); }

 private:
  ClassificationService m_service;
  bool m_started = false;
  std::thread m_thread;
};

// A TCP connection to the service from the loopback address `from`.
int ConnectFrom(const char* from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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

// 32 clients of one address send their bodies a byte at a time: those the
// per-client bound admits are closed at the whole-request deadline, the rest
// answered 503 at once, and a client of another address is served all the
// while. Two different Content-Length values are answered 400.
TEST(ClassificationService, TricklingClientsEndByTheDeadlineAndOthersAreServed) {
  constexpr int kDeadlineMs = 2000;
  constexpr int kTricklers = 32;
  ClassificationService::Options options;
  options.requestDeadlineMs = kDeadlineMs;
  Running service(options);
  const auto start = Clock::now();
  std::atomic<int> connected{0};
  std::vector<long> closedAfterMs(kTricklers, -1);
  std::vector<std::string> answers(kTricklers);
  std::vector<std::thread> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&, i] {
      int fd = ConnectFrom("127.0.0.2", service.port());
      if (fd < 0) return;
      const std::string head = "POST /classify HTTP/1.1\r\nContent-Length: 100\r\n\r\n";
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      ++connected;
      // One byte every 250 ms until the service answers and closes (or 3 deadlines pass).
      while (Clock::now() - start < std::chrono::milliseconds(3 * kDeadlineMs)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 250) > 0) {
          char buf[512];
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n > 0) answers[i].append(buf, n);
          if (n > 0 && answers[i].find("\r\n\r\n") == std::string::npos) continue;
          closedAfterMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
          break;
        }
        send(fd, "x", 1, MSG_NOSIGNAL);
      }
      close(fd);
    });
  }
  while (connected < kTricklers && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(StatusLine(Exchange(ConnectFrom("127.0.0.1", service.port()), "GET /ping HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Exchange(ConnectFrom("127.0.0.1", service.port()),
                                "POST /c HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nhello")),
            "HTTP/1.1 400 Bad Request");
  for (auto& t : tricklers) t.join();
  size_t busy = 0;
  for (int i = 0; i < kTricklers; ++i) {
    EXPECT_GE(closedAfterMs[i], 0) << "trickler " << i << " was never closed";
    EXPECT_LE(closedAfterMs[i], kDeadlineMs + 1000) << "trickler " << i;
    // The admitted ones are held until the deadline (their 408 may be lost
    // to the reset that the close of a connection with unread bytes sends).
    if (StatusLine(answers[i]) == "HTTP/1.1 503 Service Unavailable") {
      ++busy;
    } else {
      EXPECT_GE(closedAfterMs[i], kDeadlineMs - 100) << "trickler " << i << ": " << answers[i];
    }
  }
  EXPECT_EQ(busy, kTricklers - kMaxConnectionsPerClient);
}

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
