// Control connections of the scan server: many connections held open at once,
// and interaction round trips from several clients (rate and p99 latency).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/scan/protocol/antiflood.h"
#include "lib/scan/protocol/sockets.h"
#include "scan-server/net/client_handler.h"

namespace {

using namespace nvavsd;

// The server as the daemon runs it, on 127.0.0.1 with an accept thread.
class Server {
 public:
  Server() : m_flood(0, 0), m_net(m_host) {
    g_theAntiFlooder = &m_flood;
    ServerNetConfig c;
    c.keepAliveTimeoutSec = 600;
    m_host.setNetConfig(c);
    m_host.setServerConfigText("Server: Bench\nVersion: 1.0 (Windows)\nVirus-Database-Version: 1\nSupport: virus-check\n");
    m_listen = socket_listen(make_socket_address(htonl(INADDR_LOOPBACK), 0), 1024);
    sockaddr_in bound{};
    socket_local_name(m_listen, &bound, nullptr);
    port = ntohs(bound.sin_port);
    m_thread = std::thread([this] {
      for (;;) {
        int s = socket_accept(m_listen);
        if (s < 0 || m_host.stopRequested()) {
          if (s >= 0) socket_close(s);
          return;
        }
        std::string peer;
        if (m_net.admitConnection(s, peer)) m_net.begetClient(s, peer);
      }
    });
  }
  ~Server() {
    m_host.setStopRequested(true);
    socket_shutdown(m_listen);
    m_thread.join();
    socket_close(m_listen);
    m_net.closeControlConnections();
    m_net.joinClientThreads(60000);
    g_theAntiFlooder = nullptr;
  }
  size_t liveThreads() { return m_net.liveThreads(); }
  uint16_t port = 0;

 private:
  FServerNetHost m_host;
  FAntiFlood m_flood;
  FNetServer m_net;
  int m_listen = -1;
  std::thread m_thread;
};

std::vector<uint8_t> InteractionRequest() {
  std::vector<uint8_t> b = {0, 0, 0, 0, 0x01, 0x06, 0, 0, 0, 2, 0, 5, 'b', 'e', 'n', 'c', 'h', 0, 0, 0, 0, 0, 0};
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadExact(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One interaction: request out, whole response in.
bool RoundTrip(int fd, const std::vector<uint8_t>& req) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
  uint8_t head[8];
  if (!ReadExact(fd, head, 8)) return false;
  uint32_t len = static_cast<uint32_t>(head[0]) << 24 | head[1] << 16 | head[2] << 8 | head[3];
  std::vector<uint8_t> rest(len - 8);
  return ReadExact(fd, rest.data(), rest.size());
}

void RaiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Opens n control connections, each introduced with an interaction, and
// holds them open together.
void BM_HoldConnections(benchmark::State& state) {
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  const auto req = InteractionRequest();
  size_t held = 0, threads = 0;
  for (auto _ : state) {
    Server server;
    std::vector<int> fds;
    fds.reserve(n);
    for (int i = 0; i < n; ++i) {
      int fd = Connect(server.port);
      if (fd < 0 || !RoundTrip(fd, req)) {
        state.SkipWithError("connection failed");
        break;
      }
      fds.push_back(fd);
    }
    held = fds.size();
    threads = server.liveThreads();
    // Every connection still answers while all are open.
    for (int fd : fds) {
      if (!RoundTrip(fd, req)) {
        state.SkipWithError("held connection failed");
        break;
      }
    }
    for (int fd : fds) ::close(fd);
  }
  state.counters["held"] = static_cast<double>(held);
  state.counters["server_threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_HoldConnections)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Interaction round trips from concurrent clients, each on its own
// connection: the rate of all of them together and the 99th percentile of
// one round trip's latency.
void BM_InteractionRoundTrips(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int each = static_cast<int>(state.range(1));
  const auto req = InteractionRequest();
  Server server;
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> perClient(static_cast<size_t>(clients));
    std::vector<int> fds;
    for (int c = 0; c < clients; ++c) fds.push_back(Connect(server.port));
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = perClient[static_cast<size_t>(c)];
        mine.reserve(static_cast<size_t>(each));
        for (int i = 0; i < each; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          if (!RoundTrip(fds[static_cast<size_t>(c)], req)) return;
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int fd : fds) ::close(fd);
    for (auto& v : perClient) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  if (latencies.size() != static_cast<size_t>(clients) * static_cast<size_t>(each) * state.iterations()) {
    state.SkipWithError("round trips failed");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))]; };
  state.counters["round_trips_per_s"] = static_cast<double>(latencies.size()) / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = latencies.back();
}
BENCHMARK(BM_InteractionRoundTrips)->Args({8, 20000})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
