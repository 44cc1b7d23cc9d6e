// Spam checking through nvavsd against spamd asked directly, like for like:
//   nvavsd  SCIP network mode (one control connection per client, one data
//           connection per message) with "-virus-check=0 -spam-check=1
//           -report-spam-tests=1"; the classification engine is switched off
//           (CSDKUseEngine 0), so every message goes to the heuristic spam
//           engine, which asks spamd with SYMBOLS;
//   spamd   the spamc protocol's SYMBOLS request on one connection per
//           message, as spamc -y sends it, from the same C++ client code.
// Both ask the same spamd (8 children, local rules only), with the same
// messages (SpamAssassin's sample non-spam grown to 5 KB and 100 KB) and the
// same number of client threads. Rounds are paired (the order alternates),
// each figure is the median of the rounds, and the machine's load average is
// printed before and after. The server's overhead per message is the
// difference of the two servers' mean time per message at that concurrency.
//   spam_bench [--clients N] [--rounds N] [--messages N]
// (--messages: per client and round for 5 KB mails; a fifth of it for 100 KB)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/registry/registry.h"
#include "tests/support/loopback_port.h"
#include "tests/support/peer_servers.h"
#include "tests/support/scan_server_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A loopback connection with TCP_NODELAY and 120 s time-outs (a safety net).
int Connect(uint16_t port) {
  int s = velmoran::test::ConnectLoopback(port);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval tv{120, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return s;
}

bool SendAll(int s, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = send(s, c, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadExact(int s, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = recv(s, c, n, 0);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void Put16(std::string& b, uint16_t v) {
  b += static_cast<char>(v >> 8);
  b += static_cast<char>(v);
}
void Put32(std::string& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
std::string Message(uint16_t id, const std::string& body) {
  std::string m;
  Put32(m, static_cast<uint32_t>(8 + body.size()));
  Put16(m, 0x106);
  Put16(m, id);
  return m + body;
}
bool ReadMessage(int s, std::string& out) {
  unsigned char h[8];
  if (!ReadExact(s, h, 8)) return false;
  uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  if (len < 8 || len > (1u << 20)) return false;
  out.assign(reinterpret_cast<char*>(h), 8);
  out.resize(len);
  return ReadExact(s, out.data() + 8, len - 8);
}

// One SCIP client: its control connection and a transaction per message.
class ScipClient {
 public:
  explicit ScipClient(uint16_t port) : m_port(port) {
    m_control = Connect(port);
    std::string body;
    Put16(body, 1);
    Put16(body, 5);
    body += "bench";
    Put32(body, 0);
    Put16(body, 0);
    std::string answer;
    m_ok = m_control >= 0 && SendAll(m_control, Message(0, body).data(), body.size() + 8) &&
           ReadMessage(m_control, answer);
  }
  ~ScipClient() {
    if (m_control >= 0) close(m_control);
  }
  bool ok() const { return m_ok; }
  // The result text; empty on failure.
  std::string Scan(const std::string& content, const std::string& options) {
    std::string body;
    Put16(body, 0);
    Put32(body, ++m_tid);
    Put16(body, 3);
    Put16(body, 0);
    Put16(body, 0);
    Put16(body, 8);
    body += "mail.eml";
    Put16(body, 3);
    Put16(body, 13);
    body += "a@example.org";
    Put16(body, 13);
    body += "b@example.org";
    Put16(body, 0);
    Put32(body, static_cast<uint32_t>(options.size()));
    body += options;
    std::string m = Message(2, body);
    std::string answer;
    if (!SendAll(m_control, m.data(), m.size()) || !ReadMessage(m_control, answer) || answer.size() < 22) return {};
    const uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(answer[20]) |
                                                static_cast<unsigned char>(answer[21]) << 8);
    int data = Connect(port);
    if (data < 0) return {};
    bool sent = SendAll(data, content.data(), content.size());
    shutdown(data, SHUT_WR);
    std::string result;
    bool got = sent && ReadMessage(m_control, result) && result.size() >= 18;
    close(data);
    if (!got) return {};
    const size_t n = static_cast<unsigned char>(result[16]) << 8 | static_cast<unsigned char>(result[17]);
    return result.substr(18, std::min(n, result.size() - 18));
  }

 private:
  uint16_t m_port;
  int m_control = -1;
  bool m_ok = false;
  uint32_t m_tid = 0;
};

// The spamc protocol's SYMBOLS request; the answer's head and symbols.
std::string AskSpamd(uint16_t port, const std::string& content) {
  int s = Connect(port);
  if (s < 0) return {};
  std::string head = "SYMBOLS SPAMC/1.5\r\nContent-length: " + std::to_string(content.size()) + "\r\n\r\n";
  std::string answer;
  if (SendAll(s, head.data(), head.size()) && SendAll(s, content.data(), content.size())) {
    shutdown(s, SHUT_WR);
    char buf[4096];
    for (ssize_t r; (r = recv(s, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<size_t>(r));
  }
  close(s);
  return answer.find(" EX_OK") == std::string::npos ? std::string() : answer;
}

// Messages per second of `clients` threads that each send `perClient`
// messages (fixed work, so a round never ends with messages half done);
// -1 on a failure.
template <typename MakeWorker>
double Round(int clients, int perClient, MakeWorker make) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto once = make();
      for (int k = 0; k < perClient && !failed; ++k) {
        if (!once()) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : clients * perClient / elapsed;
}

std::string GrowTo(const std::string& mail, size_t size) {
  std::string out = mail;
  static const std::string line = "The quick brown fox jumps over the lazy dog while the meeting notes are filed.\n";
  while (out.size() + line.size() <= size) out += line;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8;
  int rounds = 5;
  int messages = 20;
  if (!velmoran::bench::ParseOptions(argc, argv,
                                     {{"--clients", &clients}, {"--rounds", &rounds}, {"--messages", &messages}}))
    return 2;
  const fs::path sample = "/usr/share/doc/spamassassin/examples/sample-nonspam.txt";
  if (!velmoran::test::SpamdServer::Installed() || !fs::exists(sample)) {
    std::fprintf(stderr, "spam_bench: spamd or SpamAssassin's sample mails are not installed\n");
    return 1;
  }
  char tmpl[] = "/tmp/velmoran-spambench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  setenv("VELMORAN_ROOT", root.c_str(), 1);
  int rc = 0;
  {
    velmoran::test::SpamdServer spamd;
    std::string why;
    if (!spamd.Start(why, clients)) {
      std::fprintf(stderr, "spam_bench: %s\n", why.c_str());
      return 1;
    }
    // The heuristic spam engine installed for nvavsd, pointing at this spamd.
    const fs::path dir = root / "spamscanner";
    fs::create_directories(dir / "db");
    fs::copy_file(SPAM_BENCH_MODULE, dir / "libnvas.so");
    std::ofstream(dir / "db" / "spamd.conf") << "address 127.0.0.1:" << spamd.port() << "\ntimeout 60\n";
    std::ofstream(dir / "bwl.txt");
    plat::reg::Key key;
    plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SOFTWARE\\Quillet\\Norvane\\Spam Scanner\\", key);
    key.SetString("InstallationDirectory", dir.string());

    velmoran::test::ScanServerProcess server({SPAM_BENCH_NVMA, SPAM_BENCH_NVMACTL, SPAM_BENCH_NVAVSD}, root);
    const std::string base = "1.3.6.1.4.1.6047.18.1.";
    if (!server.StartAgent() || server.Ctl({"policy", "set", nvavsd::oid::kCSDKUseEngine, "0"}) != 0 ||
        server.Ctl({"policy", "set", nvavsd::oid::kSpamScannerInstances, std::to_string(clients)}) != 0 ||
        !server.Start()) {
      std::fprintf(stderr, "spam_bench: nvavsd did not start\n");
      return 1;
    }
    const std::string options = "-virus-check=0 -spam-check=1 -report-spam-tests=1";
    std::ifstream in(sample, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string ham = ss.str();

    std::printf("spam_bench: %d clients, %d paired rounds of %d (5 KB) or %d (100 KB) messages per client, spamd "
                "with %d children\n",
                clients, rounds, messages, std::max(1, messages / 5), clients);
    std::printf("load average before: %s\n", velmoran::bench::LoadAverage().c_str());
    // Both answer the same message alike before anything is measured.
    {
      ScipClient c(server.port());
      const std::string viaServer = c.ok() ? c.Scan(ham, options) : std::string();
      const std::string direct = AskSpamd(spamd.port(), ham);
      std::printf("nvavsd: '%s'\nspamd:  '%s'\n", viaServer.c_str(),
                  direct.substr(0, direct.find("\r\n")).c_str());
      if (viaServer.find("spam-check=") == std::string::npos || direct.empty()) {
        std::fprintf(stderr, "spam_bench: a server did not answer\n");
        return 1;
      }
    }
    std::printf("%-8s %14s %14s %8s %18s\n", "size", "nvavsd msg/s", "spamd msg/s", "ratio", "overhead ms/msg");
    for (size_t size : {size_t{5} << 10, size_t{100} << 10}) {
      const std::string mail = GrowTo(ham, size);
      const int perClient = size < (100u << 10) ? messages : std::max(1, messages / 5);
      std::vector<double> viaServer, direct;
      for (int r = 0; r < rounds && rc == 0; ++r) {
        auto runServer = [&] {
          return Round(clients, perClient, [&] {
            auto c = std::make_shared<ScipClient>(server.port());
            return [c, &mail, &options] { return c->ok() && !c->Scan(mail, options).empty(); };
          });
        };
        auto runDirect = [&] {
          return Round(clients, perClient, [&] {
            return [&] { return !AskSpamd(spamd.port(), mail).empty(); };
          });
        };
        double a, b;
        if (r % 2 == 0) {
          a = runServer();
          b = runDirect();
        } else {
          b = runDirect();
          a = runServer();
        }
        if (a < 0 || b < 0) {
          std::fprintf(stderr, "spam_bench: a request failed in round %d\n", r + 1);
          rc = 1;
        }
        viaServer.push_back(a);
        direct.push_back(b);
      }
      const double a = velmoran::bench::Median(viaServer);
      const double b = velmoran::bench::Median(direct);
      const double overhead = a > 0 && b > 0 ? (clients / a - clients / b) * 1000 : 0;
      std::printf("%-8s %14.1f %14.1f %8.3f %18.2f\n", size == (5u << 10) ? "5 KB" : "100 KB", a, b, a / b,
                  overhead);
    }
    std::printf("load average after: %s\n", velmoran::bench::LoadAverage().c_str());
    server.Stop();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc;
}
