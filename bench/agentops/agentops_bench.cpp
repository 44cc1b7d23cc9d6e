// Scans per second of a running nvavsd while it is being administered,
// against the same scans on a quiet server:
//   policy   a setting changes through the agent every 100 ms (Max
//            Connections, a basic setting: every change re-reads the basic
//            settings group and raises alert 50);
//   update   engine database updates run back to back (validate and update
//            of the libclamav engine, alternating two signature sets, each
//            a staged copy, a verification and a reload of the engine).
// The server is one nvavsd ("-a -e h", the libclamav module) under a
// machine root of its own, with a private copy of its program folder so the
// updates change nothing of the build. Clients: SCIP network mode, one
// object at a time, every object a new one (a stamp in its first bytes).
// Paired rounds: each round runs quiet, policy and update windows back to
// back (in a rotating order); printed are the medians of scans/s per
// condition and the median of the per-round ratios condition/quiet, with
// the machine's load average.
//
//   agentops_bench [--rounds=5] [--seconds=3] [--clients=4] [--size=64K]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/scanpath/clients.h"
#include "bench/support/bench_report.h"
#include "foundation/policy/scan_server_oids.h"
#include "lib/scan/protocol/policy_oids.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::agentops {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 5;
  double seconds = 3;
  int clients = 4;
  size_t size = 64 << 10;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--rounds=")) o.rounds = std::atoi(v);
    else if (const char* v2 = value("--seconds=")) o.seconds = std::atof(v2);
    else if (const char* v3 = value("--clients=")) o.clients = std::atoi(v3);
    else if (const char* v4 = value("--size=")) o.size = static_cast<size_t>(std::atof(v4) * (std::strchr(v4, 'M') ? 1 << 20 : std::strchr(v4, 'K') ? 1 << 10 : 1));
    else return false;
  }
  return o.rounds > 0 && o.seconds > 0 && o.clients > 0 && o.size > scanpath::kStampSize;
}

std::string Hex(const std::vector<uint8_t>& b) {
  std::string h;
  char two[3];
  for (uint8_t c : b) {
    std::snprintf(two, sizeof(two), "%02X", c);
    h += two;
  }
  return h;
}

// A validate or update request of the update handler for type 6.
std::string Request(const std::string& dir) {
  std::vector<uint8_t> b;
  auto put = [&b](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(13 + dir.size(), 2);
  put(6, 4);
  put(0, 4);
  put(dir.size() + 1, 2);
  b.insert(b.end(), dir.begin(), dir.end());
  b.push_back(0);
  return Hex(b);
}

enum class Condition { Quiet, Policy, Update };
const char* Name(Condition c) { return c == Condition::Quiet ? "quiet" : c == Condition::Policy ? "policy" : "update"; }

class Bench {
 public:
  Bench(const Options& o, fs::path root)
      : m_options(o), m_root(std::move(root)), m_server({NVMA_PATH, NVMACTL_PATH, NVAVSD_PATH}, m_root / "machine") {}

  bool Setup() {
    // A private program folder: the real engine module, its databases.
    fs::path built = fs::path(NVAVSD_PATH).parent_path();
    if (!m_server.UseScriptedEngine((built / "libnvepx32.so").string(), "# the libclamav module takes no script\n"))
      return false;
    std::error_code ec;
    fs::copy(built / "databases", m_root / "machine" / "bin" / "databases", fs::copy_options::recursive, ec);
    if (ec) return false;
    for (int i = 0; i < 2; ++i) {
      fs::path d = m_root / ("set" + std::to_string(i));
      fs::create_directories(d);
      std::ofstream(d / "agentops-bench.ndb") << "Agentops-Bench-" << i << ":0:*:" << (i ? "6167656e746f70735f62656e63685f31" : "6167656e746f70735f62656e63685f30") << "\n";
      m_sets.push_back(d.string());
    }
    if (!m_server.Start()) return false;
    m_object.assign(m_options.size, 'a');
    return true;
  }

  // Scans/s of the clients over one window while `load` runs beside them.
  double Window(Condition c) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> scans{0}, errors{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < m_options.clients; ++i) {
      clients.emplace_back([&, i] {
        std::string object = m_object;
        scanpath::ClientObject obj;
        obj.bytes = &object;
        obj.size = object.size();
        std::string error;
        auto client = scanpath::OpenScipClient(m_server.port(), scanpath::Transport::Network, obj, error);
        if (!client) {
          ++errors;
          return;
        }
        uint64_t n = 0;
        while (!stop.load()) {
          std::snprintf(object.data(), scanpath::kStampSize, "c%02d-%011llu", i, static_cast<unsigned long long>(n++));
          scanpath::Verdict v;
          if (client->Scan(v, error))
            ++scans;
          else
            ++errors;
        }
      });
    }
    std::thread load([&] {
      int k = 0;
      while (!stop.load()) {
        if (c == Condition::Policy) {
          m_server.Ctl({"policy", "set", nvavsd::oid::kMaxConnections, std::to_string(1000 + (k++ % 2))});
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (c == Condition::Update) {
          const int which = k++ % 2;
          const std::string& set = m_sets[which];
          m_server.Ctl({"send", velmoran::oid::kScanServerSettings, "0x212C0003", Request(set)});
          m_server.Ctl({"send", velmoran::oid::kScanServerSettings, "0x212C0005", Request(set)});
          // The requests are queued: the next pair goes once this set is in
          // use and the engine has reloaded it (its staging folder gone).
          const fs::path live = m_root / "machine" / "bin" / "databases" / "10010";
          const fs::path mark = live / "agentops-bench.ndb";
          auto deadline = Clock::now() + std::chrono::seconds(30);
          while (Clock::now() < deadline && !stop.load()) {
            std::ifstream in(mark);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.rfind("Agentops-Bench-" + std::to_string(which), 0) == 0 && !fs::exists(live.string() + ".staging"))
              break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          ++m_updates;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(m_options.seconds));
    const uint64_t done = scans.load();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (auto& t : clients) t.join();
    load.join();
    m_errors += errors.load();
    return static_cast<double>(done) / elapsed;
  }

  int Run() {
    const Condition order[3] = {Condition::Quiet, Condition::Policy, Condition::Update};
    std::vector<double> rate[3], ratio[2];
    std::printf("agentops_bench: %d rounds x %.1f s per condition, %d clients, %zu-byte objects, load average %s\n",
                m_options.rounds, m_options.seconds, m_options.clients, m_options.size, bench::LoadAverage().c_str());
    Window(Condition::Quiet);  // warm-up, not counted
    for (int r = 0; r < m_options.rounds; ++r) {
      double got[3] = {};
      for (int i = 0; i < 3; ++i) {
        Condition c = order[(i + r) % 3];
        got[static_cast<int>(c)] = Window(c);
      }
      for (int c = 0; c < 3; ++c) rate[c].push_back(got[c]);
      ratio[0].push_back(got[1] / got[0]);
      ratio[1].push_back(got[2] / got[0]);
      std::printf("round %d: quiet %.0f/s, policy %.0f/s (%.3f), update %.0f/s (%.3f)\n", r + 1, got[0], got[1],
                  got[1] / got[0], got[2], got[2] / got[0]);
    }
    for (int c = 0; c < 3; ++c)
      std::printf("%-7s median %.0f scans/s\n", Name(static_cast<Condition>(c)), bench::Median(rate[c]));
    std::printf("policy/quiet median ratio %.3f (range %.3f..%.3f)\n", bench::Median(ratio[0]),
                *std::min_element(ratio[0].begin(), ratio[0].end()), *std::max_element(ratio[0].begin(), ratio[0].end()));
    std::printf("update/quiet median ratio %.3f (range %.3f..%.3f)\n", bench::Median(ratio[1]),
                *std::min_element(ratio[1].begin(), ratio[1].end()), *std::max_element(ratio[1].begin(), ratio[1].end()));
    std::printf("database updates run: %d; scan errors: %llu; load average %s\n", m_updates.load(),
                static_cast<unsigned long long>(m_errors), bench::LoadAverage().c_str());
    return m_server.Stop() == 0 ? 0 : 1;
  }

 private:
  Options m_options;
  fs::path m_root;
  test::ScanServerProcess m_server;
  std::vector<std::string> m_sets;
  std::string m_object;
  std::atomic<int> m_updates{0};
  uint64_t m_errors = 0;
};

}  // namespace
}  // namespace velmoran::agentops

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  velmoran::agentops::Options o;
  if (!velmoran::agentops::Parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: agentops_bench [--rounds=N] [--seconds=S] [--clients=N] [--size=64K]\n");
    return 2;
  }
  char tmpl[] = "/tmp/agentops-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  int rc = 1;
  {
    velmoran::agentops::Bench b(o, tmpl);
    if (b.Setup())
      rc = b.Run();
    else
      std::fprintf(stderr, "agentops_bench: the server did not start\n");
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return rc;
}
