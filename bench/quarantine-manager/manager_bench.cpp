// QuarantineAttachment calls per second and their 99th percentile, 8
// clients over platform/com (one connection each) into the quarantine
// object served from this process, each item 1 MB, on the embedded SQLite
// database and on a PostgreSQL server started for the run. Both do the same
// work: the same object, store folder and statements; every commit durable
// (the stored file and its folder synced, SQLite synchronous=FULL in WAL
// mode, PostgreSQL with fsync and synchronous commit on). Rounds are paired
// (the back ends alternate which goes first); medians are printed with the
// machine's load. The store is emptied between runs, outside the timing.
//
//   quarantine_manager_bench [rounds] [items per client]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "lib/quarantine/database/vlt_database.h"
#include "lib/quarantine/events/process_events.h"
#include "lib/quarantine/interface/quarantine_manager_com.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/quarantine_database.h"

namespace fs = std::filesystem;

using velmoran::bench::LoadAverage;
using velmoran::bench::Median;
using velmoran::bench::RunStatement;

namespace {

constexpr int kClients = 8;
constexpr size_t kItemBytes = 1 << 20;

struct Figures {
  double callsPerSecond = 0;
  double p99Ms = 0;
};

// One run: the object made on the database the registry names, served, and
// `items` calls from each client.
Figures Run(const std::vector<std::string>& work, int items) {
  std::unique_ptr<plat::com::ClassServer> server;
  auto object = vlt::MakeFQuarantineManager();
  if (!object || RegisterFQuarantineManagerClassObject([object] { return object; }, server) != S_OK) {
    std::fprintf(stderr, "the quarantine object could not be served\n");
    std::exit(1);
  }
  std::vector<std::shared_ptr<IFQuarantineManager>> proxies(kClients);
  for (auto& p : proxies)
    if (CreateFQuarantineManager(p) != S_OK) std::exit(1);
  std::vector<std::vector<double>> latencies(kClients);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      VLT_QUARANTINE_ATTACHMENT_INFO a;
      a.objectId = "sample.exe";
      a.reason = Infected;
      a.reasonDetails = "Eicar-Test-Signature";
      a.attachmentSize = static_cast<int32_t>(kItemBytes);
      a.storagePath = work[static_cast<size_t>(c)];
      a.sender = "sender@example.com";
      a.recipients = "rcpt@example.com";
      a.subject = "bench";
      a.metaData.assign(64, 0x5A);
      for (int i = 0; i < items; ++i) {
        int64_t id = 0;
        const auto s = std::chrono::steady_clock::now();
        const HRESULT hr = proxies[static_cast<size_t>(c)]->QuarantineAttachment(&a, &id);
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
        if (hr != S_OK) {
          std::fprintf(stderr, "QuarantineAttachment: 0x%08X\n", static_cast<unsigned>(hr));
          failed = true;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) std::exit(1);
  proxies.clear();
  server.reset();
  object.reset();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.callsPerSecond = static_cast<double>(all.size()) / seconds;
  f.p99Ms = all[std::min(all.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(all.size())))];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int items = argc > 2 ? std::atoi(argv[2]) : 40;
  std::printf("machine: %u cpus, load average %s\n", std::thread::hardware_concurrency(), LoadAverage().c_str());

  velmoran::bench::DatabaseMachine machine;
  if (!machine.Start("vlt-bench")) return 1;
  const fs::path root = machine.Root();
  const std::string lite = machine.Sqlite();
  const std::string pg = machine.Postgres();

  if (!vlt::CreateProcessEvents()) return 1;
  const fs::path store = root / "quarantine", work = root / "work";
  fs::create_directories(store);
  fs::create_directories(work);
  vlt::CSettings settings(nullptr);
  vlt::CSettingsValues values;
  values.m_quarantineDir = store.string();
  values.m_quarantineSubdirFilesMaximumNumber = 1000;
  vlt::test::SetValues(settings, values);
  vlt::g_settings = &settings;
  vlt::CStatistics statistics(nullptr);
  vlt::g_statistics = &statistics;
  // One 1 MB work file per client, copied by every call.
  std::vector<std::string> files;
  const std::string content(kItemBytes, 'q');
  for (int c = 0; c < kClients; ++c) {
    files.push_back((work / ("client" + std::to_string(c))).string());
    std::ofstream(files.back(), std::ios::binary) << content;
  }

  std::vector<double> liteCalls, liteP99, pgCalls, pgP99;
  for (int r = 0; r < rounds; ++r) {
    const std::string db = "vltbench" + std::to_string(r);
    if (!RunStatement(lite, "CREATE DATABASE " + db) || !RunStatement(pg, "CREATE DATABASE " + db)) return 1;
    if (!RunStatement(lite + "Initial Catalog=" + db, vlt::MessagesTableStatement()) ||
        !RunStatement(pg + "Initial Catalog=" + db, vlt::MessagesTableStatement()))
      return 1;
    Figures l, p;
    for (int half = 0; half < 2; ++half) {
      const bool sqliteNow = (r % 2 == 0) == (half == 0);
      if (sqliteNow) {
        velmoran::test::WriteQuarantineDatabaseParameters(machine.SqliteFolder(), db, "vlt");
      } else {
        velmoran::test::WriteQuarantineDatabaseParameters(machine.Cluster().DataSource(), db,
                                                          velmoran::test::PgCluster::User());
      }
      (sqliteNow ? l : p) = Run(files, items);
      vlt::PoolRegistry::DestroyAll();
      for (const auto& e : fs::directory_iterator(store)) fs::remove_all(e.path());
    }
    std::printf("round %d: SQLite %7.1f calls/s p99 %7.1f ms | PostgreSQL %7.1f calls/s p99 %7.1f ms\n", r + 1,
                l.callsPerSecond, l.p99Ms, p.callsPerSecond, p.p99Ms);
    liteCalls.push_back(l.callsPerSecond);
    liteP99.push_back(l.p99Ms);
    pgCalls.push_back(p.callsPerSecond);
    pgP99.push_back(p.p99Ms);
  }
  std::printf("median of %d rounds, %d clients x %d calls of %zu bytes:\n", rounds, kClients, items, kItemBytes);
  std::printf("  SQLite     %7.1f calls/s  p99 %7.1f ms\n", Median(liteCalls), Median(liteP99));
  std::printf("  PostgreSQL %7.1f calls/s  p99 %7.1f ms\n", Median(pgCalls), Median(pgP99));
  std::printf("  SQLite / PostgreSQL: calls/s %.2f\n", Median(liteCalls) / Median(pgCalls));
  std::printf("load average after: %s\n", LoadAverage().c_str());
  vlt::g_statistics = nullptr;
  vlt::g_settings = nullptr;
  vlt::CloseProcessEvents();
  return 0;
}
