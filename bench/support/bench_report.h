#pragma once
// What the benchmarks print and share: the machine's load average, the
// file system a folder is on, the median and a percentile of a round's figures, a round's rate and
// latencies and their medians over rounds, repeatable random bytes, the
// command line's options, one statement run on a fresh connection of
// the SQL database stand-in (for setting up a benchmark's database), and a
// scratch machine with a durable PostgreSQL server for the database
// benchmarks. Header-only; the user links platform_sqldb and
// velmoran_testsupport.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/sqldb/sqldb.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_folder.h"

namespace velmoran::bench {

// The store and on-demand benchmarks' scan client: network mode, with
// nvavsd on a machine root of its own (their output says so).
inline constexpr char kStoreBenchInteraction[] =
    "scan client in network mode (nvavsd on a machine root of its own; the product's default, on one machine, is "
    "local mode)";

// The load average over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The type of the file system that holds `path` (the mount with the longest
// prefix of it in /proc/self/mounts), e.g. "ext4" or "tmpfs": syncs cost
// nothing on a tmpfs, so a benchmark that syncs says where it ran.
inline std::string FileSystemOf(const std::string& path) {
  std::ifstream in("/proc/self/mounts");
  std::string device, mount, type, rest, best, bestType = "unknown";
  while (in >> device >> mount >> type && std::getline(in, rest)) {
    const bool under = path.compare(0, mount.size(), mount) == 0 &&
                       (mount == "/" || path.size() == mount.size() || path[mount.size()] == '/');
    if (under && mount.size() >= best.size()) {
      best = mount;
      bestType = type;
    }
  }
  return bestType;
}

// `n` bytes from `random`; a benchmark seeds it so that its mails repeat.
inline std::string RandomBytes(std::mt19937_64& random, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = random();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// One "--name VALUE" option of a benchmark: a whole number of at least
// `least` into `number`, or a word into `text`.
struct Option {
  const char* name;
  int* number = nullptr;
  int least = 1;
  std::string* text = nullptr;
};

// Reads the command line's options into their variables; false, with the
// usage printed, for an unknown option, a missing value or a number out of
// range, so that a mistyped option (or --help) never starts a run of the
// default size.
inline bool ParseOptions(int argc, char** argv, std::initializer_list<Option> options) {
  bool ok = true;
  for (int i = 1; ok && i < argc; i += 2) {
    const Option* o = nullptr;
    for (const Option& candidate : options)
      if (!std::strcmp(argv[i], candidate.name)) o = &candidate;
    ok = o != nullptr && i + 1 < argc;
    if (ok && o->number != nullptr) {
      char* end = nullptr;
      const long v = std::strtol(argv[i + 1], &end, 10);
      ok = *argv[i + 1] != '\0' && *end == '\0' && v >= o->least && v <= INT32_MAX;
      if (ok) *o->number = static_cast<int>(v);
    } else if (ok) {
      *o->text = argv[i + 1];
    }
  }
  if (!ok) {
    std::string usage = std::string("usage: ") + argv[0];
    for (const Option& o : options) usage += std::string(" [") + o.name + (o.number ? " N]" : " WORD]");
    std::fprintf(stderr, "%s\n", usage.c_str());
  }
  return ok;
}

// The value of the only option, "--rounds N" (at least 1), or `rounds`
// without it; -1 with the usage printed for anything else.
inline int RoundsOption(int argc, char** argv, int rounds) {
  return ParseOptions(argc, argv, {{"--rounds", &rounds}}) ? rounds : -1;
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The nearest-rank value at quantile q (0 to 1).
inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// The figures of a round of items, each timed from its start to its end
// (nanoseconds on one clock): items per second over the round (first start
// to last end), and the median and 99th percentile of the items' times.
struct RoundRates {
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
};

inline RoundRates Rates(const std::vector<int64_t>& startNs, const std::vector<int64_t>& endNs) {
  if (startNs.empty() || startNs.size() != endNs.size()) return {};
  std::vector<double> ms;
  for (size_t i = 0; i < startNs.size(); ++i) ms.push_back(static_cast<double>(endNs[i] - startNs[i]) / 1e6);
  const int64_t span =
      *std::max_element(endNs.begin(), endNs.end()) - *std::min_element(startNs.begin(), startNs.end());
  return {static_cast<double>(startNs.size()) * 1e9 / static_cast<double>(std::max<int64_t>(span, 1)),
          Percentile(ms, 0.50), Percentile(ms, 0.99)};
}

// Each figure's median over the rounds.
inline RoundRates MedianRates(const std::vector<RoundRates>& rounds) {
  std::vector<double> perSecond, p50, p99;
  for (const RoundRates& r : rounds) {
    perSecond.push_back(r.perSecond);
    p50.push_back(r.p50Ms);
    p99.push_back(r.p99Ms);
  }
  return {Median(perSecond), Median(p50), Median(p99)};
}

// False (with the reason on standard error) when the statement fails.
inline bool RunStatement(const std::string& connectionString, const std::string& sql, uint32_t timeoutMs = 60000) {
  plat::sqldb::DataSource ds;
  std::vector<plat::sqldb::Error> errors;
  plat::sqldb::Result r;
  if (!plat::sqldb::ParseConnectionString(connectionString, ds)) return false;
  auto c = plat::sqldb::Open(ds, timeoutMs, errors);
  if (!c || !c->Execute(sql, {}, r, timeoutMs)) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(),
                 c ? (c->Errors().empty() ? "?" : c->Errors()[0].description.c_str())
                   : (errors.empty() ? "?" : errors[0].description.c_str()));
    return false;
  }
  return true;
}

// A scratch machine root (VELMORAN_ROOT, removed at the end) with the
// embedded database's folder, and a PostgreSQL server with fsync and
// synchronous commit on.
class DatabaseMachine {
 public:
  // False, with the reason on standard error, when either cannot be made.
  bool Start(const char* name) {
    m_folder = velmoran::test::TempFolder(std::string("velmoran-") + name);
    if (m_folder.empty()) return false;
    m_root = m_folder.string();
    setenv("VELMORAN_ROOT", m_root.c_str(), 1);
    const std::string missing = velmoran::test::PgCluster::MissingReason();
    if (!missing.empty()) {
      std::fprintf(stderr, "no PostgreSQL: %s\n", missing.c_str());
      return false;
    }
    velmoran::test::PgCluster::Options durable;
    durable.durable = true;
    m_cluster = std::make_unique<velmoran::test::PgCluster>(durable);
    if (!m_cluster->Started()) {
      std::fprintf(stderr, "PostgreSQL did not start: %s\n", m_cluster->Error().c_str());
      return false;
    }
    return true;
  }
  const std::string& Root() const { return m_root; }
  std::string SqliteFolder() const { return m_root + "/sqldb"; }
  // Connection strings of the two servers, without a catalog.
  std::string Sqlite() const { return "Provider=sqloledb;Data Source=" + SqliteFolder() + ";"; }
  std::string Postgres() const { return m_cluster->ConnectionString(""); }
  velmoran::test::PgCluster& Cluster() { return *m_cluster; }

 private:
  // Declared first: removed after the cluster has stopped.
  velmoran::test::TempFolder m_folder;
  std::string m_root;  // m_folder's path
  std::unique_ptr<velmoran::test::PgCluster> m_cluster;
};

}  // namespace velmoran::bench
