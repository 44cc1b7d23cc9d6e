// Mail-user walks against slapd: a store of 50,000 users (the most one store
// walk reads) in a directory loaded with the organisation fixture.
//
//   directory_bench [--users N] [--rounds R]
//
// Per round, in alternating order:
// - store walk: EnumMDBMailUsers with proxy addresses (one back-link search,
//   read in ranges of 500, then one read per user);
// - partition walk: EnumADMailUsers of every user without proxy addresses
//   (one subtree search per domain);
// - peer: ldapsearch of the same filter and attributes below the forest's
//   root (same server, client library and transport), its LDIF written to a
//   file.
// Prints users per second and the peak resident memory of each walk (the
// process's VmHWM, reset before each walk; ldapsearch's from its rusage),
// the medians over the rounds (ldapsearch's peak includes the few megabytes
// of the small launcher it is forked from), the partition walk's ratio to
// the peer, and the machine load. The store walk has no peer doing the same
// per-user reads, so it gets no ratio.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_report.h"
#include "foundation/text/system.h"
#include "platform/host/host.h"
#include "platform/registry/registry.h"
#include "lib/directory/mail_users.h"
#include "standins/exchange/directory/adsi.h"
#include "tests/support/slapd/slapd.h"

namespace {

using namespace velmoran;
using Clock = std::chrono::steady_clock;

constexpr const char kBenchGuid[] = "{00000050-0000-0000-0000-000000000000}";
constexpr const char kUserFilter[] = "(&(objectClass=user)(objectCategory=person)(mail=*))";

struct Sample {
  double usersPerSecond = 0;
  long peakKb = 0;
  size_t users = 0;
};

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

HRESULT Count(const char*, const char*, bool, const exchange::Variant*, const char*, void* context) {
  ++*static_cast<size_t*>(context);
  return S_OK;
}

template <class Walk>
Sample Measure(Walk walk) {
  ResetPeak();
  size_t users = 0;
  auto start = Clock::now();
  HRESULT hr = walk(&users);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (FAILED(hr)) std::fprintf(stderr, "walk failed: 0x%08X\n", static_cast<unsigned>(hr));
  return {users / seconds, StatusKb(getpid(), "VmHWM:"), users};
}

// Starts ldapsearch for the benchmark. It runs in a small process forked
// before the benchmark grows: a child's peak memory (its rusage) counts the
// image it was forked from, which must not be the benchmark's.
class PeerLauncher {
 public:
  void Start() {
    if (pipe(m_request) != 0 || pipe(m_reply) != 0) std::exit(1);
    m_pid = fork();
    if (m_pid == 0) {
      close(m_request[1]);
      close(m_reply[0]);
      Serve();
      _exit(0);
    }
    close(m_request[0]);
    close(m_reply[1]);
  }
  void Stop() {
    close(m_request[1]);
    close(m_reply[0]);
    waitpid(m_pid, nullptr, 0);
  }
  // ldapsearch's run: users it printed (into `out`) and its peak memory.
  Sample Run(const std::string& uri, const std::string& out) {
    std::string line = uri + "\t" + out + "\n";
    if (write(m_request[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    char reply[64] = {};
    if (read(m_reply[0], reply, sizeof reply - 1) <= 0) std::exit(1);
    double seconds = 0;
    long peakKb = 0;
    std::sscanf(reply, "%lf %ld", &seconds, &peakKb);
    std::ifstream in(out);
    size_t users = 0;
    for (std::string l; std::getline(in, l);)
      if (l.rfind("dn:", 0) == 0) ++users;
    return {users / seconds, peakKb, users};
  }

 private:
  void Serve() {
    FILE* in = fdopen(m_request[0], "r");
    char line[4096];
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      std::string text(line);
      size_t tab = text.find('\t');
      std::string uri = text.substr(0, tab);
      std::string out = text.substr(tab + 1, text.size() - tab - 2);
      auto start = Clock::now();
      pid_t pid = fork();
      if (pid == 0) {
        if (!std::freopen(out.c_str(), "w", stdout)) _exit(127);
        execl("/usr/bin/ldapsearch", "ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", uri.c_str(), "-b",
              "DC=corp", kUserFilter, "displayName", "mail", "distinguishedName", "msExchHomeServerName",
              "legacyExchangeDN", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      struct rusage ru {};
      wait4(pid, &status, 0, &ru);
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "ldapsearch failed\n");
      char reply[64];
      int n = std::snprintf(reply, sizeof reply, "%.6f %ld\n", seconds, ru.ru_maxrss);
      if (write(m_reply[1], reply, static_cast<size_t>(n)) != n) _exit(1);
    }
  }

  int m_request[2] = {-1, -1};
  int m_reply[2] = {-1, -1};
  pid_t m_pid = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  int userOption = 50000, rounds = 5;
  if (!bench::ParseOptions(argc, argv, {{"--users", &userOption}, {"--rounds", &rounds}})) return 2;
  const auto users = static_cast<size_t>(userOption);
  if (!test::SlapdAvailable()) {
    std::fprintf(stderr, "slapd is not installed (package slapd)\n");
    return 1;
  }
  std::printf("machine load before: %s\n", bench::LoadAverage().c_str());
  std::fflush(stdout);
  PeerLauncher launcher;
  launcher.Start();

  char tmpl[] = "/tmp/velmoran-dirbench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("VELMORAN_ROOT", root.c_str(), 1);
  std::string error;
  auto loadStart = Clock::now();
  std::unique_ptr<test::Slapd> running;
  {
    // The generated LDIF is gone before the walks are measured.
    std::ostringstream ldif;
    std::string storeDn = test::AppendMailboxStoreLdif(ldif, "Bench Store", "EXCH", {0x50});
    test::AppendMailUsersLdif(ldif, {"Bench", "bench", users, storeDn, "EXCH"});
    running = test::StartOrganisationSlapd(ldif.str(), &error);
  }
  if (!running) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  test::Slapd& slapd = *running;
  std::printf("slapd loaded %zu users and started in %.2f s\n", users,
              std::chrono::duration<double>(Clock::now() - loadStart).count());

  test::UseDirectoryServer(slapd.Uri(), exchange::adsi::kDefaultDirectoryTimeoutSeconds);
  plat::reg::Key key;
  plat::reg::Key::Create(plat::reg::Hive::LocalMachine, plat::host::kComputerNameKey, key);
  key.SetString(plat::host::kComputerNameValue, "EXCH");
  plat::reg::Key::Create(plat::reg::Hive::LocalMachine, std::string(kExchangeStoreServiceKey) + "\\Schema", key);
  key.SetDword(kBenchGuid, 1);
  plat::reg::Key::Create(plat::reg::Hive::LocalMachine,
                         std::string(kExchangeStoreServiceKey) + "\\EXCH\\Private-00000000-0000-0000-0000-000000000001",
                         key);

  std::vector<double> storeRate, partitionRate, peerRate;
  std::vector<double> storePeak, partitionPeak, peerPeak;
  size_t storeUsers = 0, partitionUsers = 0, peerUsers = 0;
  for (int r = 0; r < rounds; ++r) {
    Sample s, p, q;
    auto peer = [&] { q = launcher.Run(slapd.Uri(), root + "/peer.ldif"); };
    auto store = [&] {
      s = Measure([](size_t* n) { return directory::EnumMDBMailUsers(Count, n, false, true); });
    };
    auto partition = [&] {
      p = Measure([](size_t* n) { return directory::EnumADMailUsers(Count, n, true, false); });
      partitionUsers = p.users;
    };
    if (r % 2 == 0) {
      store();
      partition();
      peer();
    } else {
      partition();
      peer();
      store();
    }
    storeUsers = s.users;
    peerUsers = q.users;
    std::printf("round %d: store walk %zu users %.0f users/s peak %ld kB | partition walk %zu users %.0f users/s "
                "peak %ld kB | ldapsearch %.0f users/s peak %ld kB\n",
                r + 1, s.users, s.usersPerSecond, s.peakKb, p.users, p.usersPerSecond, p.peakKb, q.usersPerSecond,
                q.peakKb);
    storeRate.push_back(s.usersPerSecond);
    storePeak.push_back(static_cast<double>(s.peakKb));
    partitionRate.push_back(p.usersPerSecond);
    partitionPeak.push_back(static_cast<double>(p.peakKb));
    peerRate.push_back(q.usersPerSecond);
    peerPeak.push_back(static_cast<double>(q.peakKb));
  }
  std::printf("\nmedians over %d rounds:\n", rounds);
  std::printf("  store walk (%zu users, proxies, one read per user): %.0f users/s, peak %.0f kB (no peer, no ratio)\n",
              storeUsers, Median(storeRate), Median(storePeak));
  std::printf("  partition walk (%zu users):                        %.0f users/s, peak %.0f kB\n", partitionUsers,
              Median(partitionRate), Median(partitionPeak));
  std::printf("  ldapsearch, same search (%zu users):               %.0f users/s, peak %.0f kB\n", peerUsers, Median(peerRate),
              Median(peerPeak));
  std::printf("  partition walk / ldapsearch: %.2f\n", Median(partitionRate) / Median(peerRate));
  std::printf("slapd peak memory: %ld kB\n", StatusKb(slapd.Pid(), "VmHWM:"));
  std::printf("machine load after: %s\n", bench::LoadAverage().c_str());
  slapd.Stop();
  launcher.Stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
