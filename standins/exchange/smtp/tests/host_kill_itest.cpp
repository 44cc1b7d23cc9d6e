// Nothing is lost when the host dies: 500 mails go from several sending
// threads through Postfix, inetinfo and the test routing sink (passing
// everything) while inetinfo is killed with SIGKILL and restarted three
// times, the last time after a minute of downtime in which Postfix keeps
// the mail as deferred. Every mail arrives, none bounces, and a mail
// arrives twice only when a host that routed it was killed (it had
// re-injected the mail but not yet answered 250). Each mail carries its
// number in its Message-ID, so deliveries and sink calls can be counted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "standins/exchange/smtp/tests/host_process.h"
#include "tests/support/postfix_loop.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::exchange::smtp {
namespace {

using namespace std::chrono_literals;

constexpr int kMails = 500;
constexpr int kSenders = 4;
constexpr int kKills = 3;
constexpr int kRoutedPerLife = 80;  // sink calls of each life before its kill
constexpr int kHeldBack = 150;      // mails sent only while the host is down for good
constexpr auto kDowntime = 60s;     // after the last kill
const char* const kLocalParts[] = {"ann", "bob", "cy"};

std::string MailOf(int n) {
  const std::string id = std::to_string(n);
  return "From: s@outside.test\r\nTo: " + std::string(kLocalParts[n % 3]) + "@example.test\r\nSubject: kill " + id +
         "\r\nMessage-ID: <kill-" + id + "@outside.test>\r\n\r\nbody of mail " + id + "\r\n";
}

// The mail numbers named by Message-IDs in `text`, with their counts.
std::map<int, int> MailNumbers(const std::string& text) {
  static const std::regex kId("<kill-([0-9]+)@outside\\.test>");
  std::map<int, int> out;
  for (std::sregex_iterator it(text.begin(), text.end(), kId), end; it != end; ++it) ++out[std::stoi((*it)[1])];
  return out;
}

std::string CallsFile() { return test::ReadFileBytes(plat::RootDir("smtp-test-sink") / "calls"); }

size_t CallCount() {
  const std::string calls = CallsFile();
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), '\n'));
}

// Sends mails 0..kMails-1 from kSenders threads; the last kHeldBack wait
// until Release().
class Senders {
 public:
  explicit Senders(const test::PostfixLoop& loop) : m_loop(loop) {
    for (int i = 0; i < kSenders; ++i) m_threads.emplace_back([this] { Run(); });
  }
  ~Senders() {
    Release();
    Join();
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_lock);
    m_released = true;
    m_cv.notify_all();
  }
  void Join() {
    for (std::thread& t : m_threads)
      if (t.joinable()) t.join();
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_failures;
  }

 private:
  void Run() {
    for (int n; (n = m_next++) < kMails;) {
      if (n >= kMails - kHeldBack) {
        std::unique_lock<std::mutex> g(m_lock);
        m_cv.wait(g, [this] { return m_released; });
      }
      std::string why;
      const std::string to = std::string(kLocalParts[n % 3]) + "@example.test";
      if (!m_loop.Send({"s@outside.test", {to}, MailOf(n), "", ""}, why)) {
        std::lock_guard<std::mutex> g(m_lock);
        m_failures.push_back("mail " + std::to_string(n) + ": " + why);
      }
    }
  }

  const test::PostfixLoop& m_loop;
  std::atomic<int> m_next{0};
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_released = false;
  std::vector<std::string> m_failures;
  std::vector<std::thread> m_threads;
};

// What a failed drain needs to be understood: whether the host still lives
// and accepts connections, and the mail log's lines of each queued mail.
std::string StuckMailReport(const test::PostfixLoop& loop, plat::proc::Process& host) {
  std::string out = std::string("host alive: ") + (host.IsValid() && host.IsAlive() ? "yes" : "no");
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(loop.filterPort());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  out += std::string(", filter port accepts: ") +
         (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? "yes" : "no") + "\n";
  if (fd >= 0) close(fd);
  static const std::regex kQueueId("^([0-9A-F]{8,})\\*?!?\\s");
  const std::string queue = loop.Queue(), log = loop.Log();
  std::istringstream lines(queue);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kQueueId)) continue;
    std::istringstream logLines(log);
    for (std::string l; std::getline(logLines, l);)
      if (l.find(m[1].str()) != std::string::npos) out += l + "\n";
  }
  return out;
}

// Ends a host the test left running.
struct HostGuard {
  plat::proc::Process& host;
  ~HostGuard() {
    if (host.IsValid() && host.IsAlive()) {
      host.Kill(SIGKILL);
      host.Wait(10000);
    }
  }
};

TEST(HostKill, NoMailIsLostWhileTheHostIsKilledAndRestarted) {
  if (!test::PostfixLoop::Installed()) GTEST_SKIP() << "postfix is not installed";
  test::TempRoot root;
  test::PostfixLoop loop;
  std::string why;
  ASSERT_TRUE(loop.Start(why, {std::begin(kLocalParts), std::end(kLocalParts)})) << why;
  ASSERT_TRUE(loop.ConfigureHost());
  ASSERT_TRUE(test_host::InstallHostAndSink());
  plat::proc::Process host;
  HostGuard guard{host};
  ASSERT_TRUE(test_host::StartHost(host));

  // The sink calls file's length at each kill: the calls of life k lie
  // before lifeEnds[k].
  std::vector<size_t> lifeEnds;
  auto kill = [&] {
    host.Kill(SIGKILL);
    ASSERT_EQ(host.Wait(10000), WAIT_OBJECT_0);
    lifeEnds.push_back(CallsFile().size());
  };
  Senders senders(loop);
  for (int k = 0; k < kKills; ++k) {
    const size_t before = CallCount();
    ASSERT_TRUE(test::Eventually([&] { return CallCount() >= before + kRoutedPerLife; }, 60s))
        << "life " << k << " routed " << CallCount() - before << "\n"
        << loop.Log();
    kill();
    if (k + 1 < kKills) {
      ASSERT_TRUE(test_host::StartHost(host));
    }
  }
  const auto downSince = std::chrono::steady_clock::now();

  // Down: what arrives now is kept and deferred by Postfix.
  senders.Release();
  senders.Join();
  EXPECT_EQ(senders.failures(), std::vector<std::string>());
  ASSERT_TRUE(test::Eventually(
      [&] {
        const std::string q = loop.Queue();
        return loop.QueuedCount() >= kHeldBack && q.find("Connection refused") != std::string::npos;
      },
      kDowntime))
      << loop.Queue();
  std::printf("while the host is down, postqueue -p lists %zu mails\n", loop.QueuedCount());
  std::this_thread::sleep_until(downSince + kDowntime);

  ASSERT_TRUE(test_host::StartHost(host));
  loop.Flush();
  auto delivered = [&] {
    std::string all;
    for (const char* who : kLocalParts)
      for (const auto& f : loop.WaitForMail(who, 0, 0)) all += test::ReadFileBytes(f);
    return MailNumbers(all);
  };
  // Postfix retries deferred mail within seconds here; a flush every 10 s
  // (as an administrator would) keeps one missed retry on a loaded machine
  // from ending the test, while a host that stopped serving still fails it.
  auto lastFlush = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::Eventually(
      [&] {
        if (std::chrono::steady_clock::now() - lastFlush > 10s) {
          loop.Flush();
          lastFlush = std::chrono::steady_clock::now();
        }
        return loop.QueuedCount() == 0 && delivered().size() == static_cast<size_t>(kMails);
      },
      120s))
      << delivered().size() << " delivered\n"
      << loop.Queue() << StuckMailReport(loop, host);
  EXPECT_TRUE(host.IsAlive()) << "the host ended while the queue drained";

  EXPECT_EQ(loop.Bounces(), 0u);
  const std::string calls = CallsFile();
  std::vector<std::map<int, int>> routedInLife;
  for (size_t k = 0, from = 0; k <= lifeEnds.size(); ++k) {
    const size_t to = k < lifeEnds.size() ? lifeEnds[k] : calls.size();
    routedInLife.push_back(MailNumbers(calls.substr(from, to - from)));
    from = to;
  }
  const std::map<int, int> routed = MailNumbers(calls);
  int duplicates = 0;
  for (const auto& [n, times] : delivered()) {
    EXPECT_EQ(routed.count(n), 1u) << "mail " << n << " was delivered without passing the sink";
    if (times == 1) continue;
    ++duplicates;
    // Each extra delivery needs a killed life that had routed the mail.
    std::string lives;
    int killedLives = 0;
    for (int k = 0; k < kKills; ++k)
      if (routedInLife[static_cast<size_t>(k)].count(n)) {
        ++killedLives;
        lives += " " + std::to_string(k + 1);
      }
    std::printf("duplicate: mail %d delivered %d times, routed in killed lives%s\n", n, times, lives.c_str());
    EXPECT_LE(times - 1, killedLives) << "mail " << n;
  }
  std::printf("%d of %d mails delivered twice or more\n", duplicates, kMails);

  host.Kill(SIGTERM);
  EXPECT_EQ(host.Wait(30000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace velmoran::exchange::smtp
