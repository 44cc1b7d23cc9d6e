// Scans per second through the scan client library from 16 threads against
// a real scan server (nvavsd -a with its libclamav engine), in network and in
// local mode, for 1 KB and 1 MB objects; the same objects go to clamd with
// the same signature file in the same run, the way its own client sends
// them: INSTREAM over TCP for network mode, a passed file descriptor of a
// memory file (FILDES) for local mode, one connection per object.
//
//   scan_client_bench [--rounds N] [--threads N]
//
// Each size runs in paired rounds (ours and clamd back to back, the order
// alternating); the figures are the medians of the rounds, the ratio is
// ours / clamd. Every answer is checked to be "clean". The machine's load is
// printed before and after.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "bench/support/bench_scan_client.h"
#include "bench/support/clamd_peer.h"
#include "scan-client/manager/memory_request.h"
#include "scan-client/manager/scan_manager.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/scan_server_process.h"

namespace {

namespace sc = velmoran::scanclient;
using Clock = std::chrono::steady_clock;

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Bytes no signature matches, the same every run.
std::string Object(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// `count` scans from `threads` threads; scans per second, or -1 when one
// answer was not "clean".
double Run(int threads, int count, const std::function<bool()>& scanOne) {
  std::atomic<int> left{count};
  std::atomic<bool> bad{false};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        if (!scanOne()) bad = true;
      }
    });
  }
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return bad ? -1 : count / seconds;
}

bool Ours(const std::string& object) {
  sc::MemoryScanRequest request("bench.bin", object);
  int32_t result = -5;
  std::string text;
  return sc::zbsm_ScanContent(&request, nullptr, &result, &text) == S_OK && result == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, threads = 16;
  if (!velmoran::bench::ParseOptions(argc, argv, {{"--rounds", &rounds}, {"--threads", &threads}})) return 2;
  char dir[] = "/tmp/velmoran-scanclient-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 2;
  const std::string root = dir;
  ::setenv("VELMORAN_ROOT", dir, 1);
  std::printf("machine: %u cores, load %s (start)\n", std::thread::hardware_concurrency(), Load().c_str());
  int rc = 0;
  {
    // The server on the benchmark's own root, so local mode shares its spool.
    velmoran::test::ScanServerProcess server({NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, root);
    // clamd's worker count equals the server's transaction pool (10 by default).
    velmoran::bench::ClamdPeer clamd(root + "/clamd", {CLAMAV_TEST_DATABASE}, 10);
    if (!server.Start()) {
      std::fprintf(stderr, "the scan server did not start\n");
      return 1;
    }
    if (!clamd.ready()) std::printf("clamd not available: no ratios\n");
    const std::string testFile = scanfw::StandardTestFile();
    if (velmoran::bench::StartBenchScanClient(server.address(), false)) {
      sc::MemoryScanRequest probe("probe.com", testFile);
      int32_t result = 0;
      std::string text;
      sc::zbsm_ScanContent(&probe, nullptr, &result, &text);
      std::printf("same signatures: scan server \"%s\", clamd \"%s\"\n", text.c_str(),
                  clamd.ready() ? clamd.Instream(testFile).c_str() : "-");
    }
    std::printf("%d threads, %d paired rounds, medians\n\n", threads, rounds);
    std::printf("%-8s %-6s %14s %14s %8s  %s\n", "mode", "size", "client/s", "clamd/s", "ratio", "clamd's transport");
    struct Mode {
      const char* name;
      bool local;
      const char* peer;
    } modes[] = {{"network", false, "INSTREAM over TCP"}, {"local", true, "FILDES (memory file, UNIX socket)"}};
    struct Size {
      const char* name;
      size_t bytes;
      int count;
    } sizes[] = {{"1 KB", 1024, 4000}, {"1 MB", 1024 * 1024, 240}};
    for (const Mode& m : modes) {
      if (!velmoran::bench::StartBenchScanClient(server.address(), m.local)) {
        std::printf("%-8s the client did not connect\n", m.name);
        rc = 1;
        continue;
      }
      for (const Size& s : sizes) {
        const std::string object = Object(s.bytes);
        auto peerOne = [&] {
          std::string r = m.local ? clamd.ScanDescriptor(object) : clamd.Instream(object);
          return r.size() >= 3 && r.compare(r.size() - 3, 3, " OK") == 0;
        };
        Run(threads, s.count / 4, [&] { return Ours(object); });  // warm-up
        std::vector<double> ours, peer;
        for (int r = 0; r < rounds; ++r) {
          auto runOurs = [&] { ours.push_back(Run(threads, s.count, [&] { return Ours(object); })); };
          auto runPeer = [&] {
            if (clamd.ready()) peer.push_back(Run(threads, s.count, peerOne));
          };
          if (r % 2) {
            runPeer();
            runOurs();
          } else {
            runOurs();
            runPeer();
          }
        }
        bool oursOk = std::none_of(ours.begin(), ours.end(), [](double v) { return v < 0; });
        bool peerOk = !peer.empty() && std::none_of(peer.begin(), peer.end(), [](double v) { return v < 0; });
        if (!oursOk) rc = 1;
        double o = Median(ours), p = peerOk ? Median(peer) : 0;
        char ratio[16] = "-";
        if (oursOk && peerOk) std::snprintf(ratio, sizeof(ratio), "%.2f", o / p);
        std::printf("%-8s %-6s %14.0f %14.0f %8s  %s%s\n", m.name, s.name, oursOk ? o : 0.0, p, ratio, m.peer,
                    oursOk ? "" : "  (a scan through the client failed)");
      }
    }
    sc::zbsm_Destroy();
    server.Stop();
  }
  std::printf("\nmachine: load %s (end)\n", Load().c_str());
  std::filesystem::remove_all(root);
  return rc;
}
