// Archive and mail scanning of nvavsd against clamd, like for like: both
// unpack archives and mails, with a copy of the same signature file, the
// same objects, the same number of clients, in the same run.
//
//   containers_bench [--clients=4] [--rounds=5] [--seconds=2] [--pool=10]
//                    [--sets=testfiles,nested,mails]
//
// Servers as in bench/scanpath (servers.h) with archive and mail scanning on
// in both; objects go over SCIP network mode to nvavsd and INSTREAM to clamd
// (clients.h), the same bytes every time. Sets:
//   testfiles  every container of clamav-testfiles the scan server opens that
//              holds clam.exe (zip, 7z, cab, tar.gz, bz2, cpio, mail, mbox,
//              BinHex)
//   nested     zips three deep around clam.exe
//   mails      mails with a zip of clam.exe attached (base64)
// Before timing, each object must be reported infected with the same name by
// both. Each of `rounds` paired rounds runs the clients for `seconds` against
// nvavsd, then clamd; every client cycles through the set. Printed per set:
// objects/s of each (median of the rounds), the median and range of the
// per-round ratios nvavsd/clamd, and each server's peak resident size over
// the rounds; the load average before and after each set.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/scanpath/clients.h"
#include "bench/scanpath/servers.h"
#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "tests/support/archive_fixtures.h"

namespace velmoran::containersbench {
namespace {

using scanpath::IScanClient;
using scanpath::Transport;
using scanpath::Verdict;
using Clock = std::chrono::steady_clock;

const char* const kTestfiles = "/usr/share/clamav-testfiles";
const char* const kOpened[] = {
    "clam.zip",         "clam.bz2.zip",     "clam.7z",        "clam.cab",          "clam.tar.gz",
    "clam.exe.bz2",     "clam.bin-be.cpio", "clam.bin-le.cpio", "clam.newc.cpio", "clam.odc.cpio",
    "clam.mail",        "clam.exe.mbox.base64", "clam.exe.mbox.uu", "clam.exe.binhex",
};

struct Options {
  int clients = 4;
  int rounds = 5;
  double seconds = 2.0;
  int pool = 10;
  std::string sets = "testfiles,nested,mails";
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* key) -> const char* {
      size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = value("--clients=")) o.clients = std::max(1, std::atoi(v));
    else if (const char* r = value("--rounds=")) o.rounds = std::max(1, std::atoi(r));
    else if (const char* s = value("--seconds=")) o.seconds = std::max(0.1, std::atof(s));
    else if (const char* p = value("--pool=")) o.pool = std::max(1, std::atoi(p));
    else if (const char* w = value("--sets=")) o.sets = std::string(",") + w + ",";
    else return false;
  }
  return true;
}

struct Set {
  const char* name;
  std::vector<std::string> objects;
};

std::vector<std::unique_ptr<IScanClient>> Clients(bool scip, uint16_t port, const std::vector<std::string>& objects,
                                                  std::vector<scanpath::ClientObject>& placed, std::string& error) {
  std::vector<std::unique_ptr<IScanClient>> out;
  for (const scanpath::ClientObject& p : placed) {
    auto c = scip ? scanpath::OpenScipClient(port, Transport::Network, p, error)
                  : scanpath::OpenClamdClient(port, Transport::Network, p, error);
    if (!c) return {};
    out.push_back(std::move(c));
  }
  (void)objects;
  return out;
}

// One timed round against one server: objects per second, or -1 on a failure.
double Round(bool scip, uint16_t port, std::vector<scanpath::ClientObject>& placed, const Options& o,
             const std::string& expected) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  const auto start = Clock::now();
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&, t] {
      std::string error;
      auto clients = Clients(scip, port, {}, placed, error);
      if (clients.empty()) {
        failed = true;
        return;
      }
      for (size_t i = static_cast<size_t>(t); Clock::now() < end && !failed; ++i) {
        Verdict v;
        if (!clients[i % clients.size()]->Scan(v, error) || !v.infected || v.name != expected) {
          std::fprintf(stderr, "%s: %s %s\n", scip ? "nvavsd" : "clamd", error.c_str(), v.name.c_str());
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed) return -1;
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

int Main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "usage: containers_bench [--clients=N] [--rounds=N] [--seconds=S] [--pool=N] [--sets=A,B]\n");
    return 2;
  }
  if (access(bench::kClamdProgram, X_OK) != 0 || !std::filesystem::exists(kTestfiles)) {
    std::fprintf(stderr, "containers_bench: clamd or clamav-testfiles is not installed\n");
    return 2;
  }
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::vector<Set> sets;
  sets.push_back({"testfiles", {}});
  for (const char* f : kOpened) sets.back().objects.push_back(read(std::string(kTestfiles) + "/" + f));
  const std::string clam = read(std::string(kTestfiles) + "/clam.exe");
  sets.push_back({"nested", {}});
  sets.push_back({"mails", {}});
  for (int i = 0; i < 8; ++i) {
    // Different filler in each, so no cache of either answers for another.
    std::string filler(2000 + 500 * i, static_cast<char>('a' + i));
    std::string nested = containers::test::Zip({{"clam.exe", clam}, {"notes.txt", filler}});
    for (int level = 1; level < 3; ++level) nested = containers::test::Zip({{"level.zip", nested}});
    sets[1].objects.push_back(nested);
    sets[2].objects.push_back(containers::test::MailWithAttachment(
        "r.zip", containers::test::Zip({{"clam.exe", clam}, {"notes.txt", filler}}), "report " + std::to_string(i)));
  }

  scanpath::Servers servers;
  std::string why;
  scanpath::ServerPaths paths{CONTAINERS_NVAVSD, CONTAINERS_NVMA, CONTAINERS_NVMACTL};
  std::printf("load average before: %s (%u cores)\n", bench::LoadAverage().c_str(), std::thread::hardware_concurrency());
  if (!servers.Start(paths, "/tmp", o.pool, why, {.unpack = true})) {
    std::fprintf(stderr, "containers_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("nvavsd -a -e h: %s; clamd: %s\n", servers.nvavsdEngine().c_str(), servers.clamdVersion().c_str());
  std::printf("signatures: a copy of every file of %s for clamd; archive and mail scanning on in both; "
              "pool = MaxThreads = %d; %d clients; %d paired rounds of %.1f s; SCIP network vs INSTREAM; "
              "the same bytes every time\n\n",
              servers.database().c_str(), o.pool, o.clients, o.rounds, o.seconds);
  const std::string expected = "Velmoran-Test-Binary";
  std::printf("%-10s %8s %12s %12s %8s %15s %12s %12s  %s\n", "set", "objects", "nvavsd/s", "clamd/s", "ratio",
              "ratio range", "nvavsd RSS", "clamd RSS", "load");
  for (Set& set : sets) {
    if (o.sets.find(set.name) == std::string::npos) continue;
    std::vector<scanpath::ClientObject> placed;
    for (const std::string& bytes : set.objects) {
      scanpath::ClientObject p;
      p.bytes = &bytes;
      p.size = bytes.size();
      p.repeat = true;
      placed.push_back(p);
    }
    // Verdict check: every object infected with the same name on both.
    bool alike = true;
    for (size_t i = 0; i < placed.size(); ++i) {
      std::string error;
      Verdict a, b;
      auto sa = scanpath::OpenScipClient(servers.nvavsdPort(), Transport::Network, placed[i], error);
      auto sb = scanpath::OpenClamdClient(servers.clamdPort(), Transport::Network, placed[i], error);
      if (!sa || !sb || !sa->Scan(a, error) || !sb->Scan(b, error) || !a.infected || !b.infected ||
          a.name != expected || b.name != expected) {
        std::printf("%s object %zu: nvavsd '%s', clamd '%s' (%s): not alike, not timed\n", set.name, i,
                    a.name.c_str(), b.name.c_str(), error.c_str());
        alike = false;
      }
    }
    if (!alike) continue;
    std::vector<double> na, cl, ratios;
    scanpath::ResetPeakRss(servers.nvavsdPid());
    scanpath::ResetPeakRss(servers.clamdPid());
    for (int r = 0; r < o.rounds; ++r) {
      double a = Round(true, servers.nvavsdPort(), placed, o, expected);
      double b = Round(false, servers.clamdPort(), placed, o, expected);
      if (a <= 0 || b <= 0) {
        std::printf("%s: a round failed\n", set.name);
        return 1;
      }
      na.push_back(a);
      cl.push_back(b);
      ratios.push_back(a / b);
    }
    std::printf("%-10s %8zu %12.1f %12.1f %8.2f %7.2f-%-7.2f %9ld kB %9ld kB  %s\n", set.name, set.objects.size(),
                bench::Median(na), bench::Median(cl), bench::Median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                scanpath::PeakRssKb(servers.nvavsdPid()), scanpath::PeakRssKb(servers.clamdPid()),
                bench::LoadAverage().c_str());
  }
  servers.Stop();
  std::printf("\nload average after: %s\n", bench::LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace velmoran::containersbench

int main(int argc, char** argv) { return velmoran::containersbench::Main(argc, argv); }
