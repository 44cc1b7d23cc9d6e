// Parameterised statements per second through the quarantine manager's
// query object and connection pool (5 connections, 16 threads), on the
// embedded SQLite database and on a PostgreSQL server started for the run.
// Both do the same work: the same table and statements, every insert
// committed on its own and durable (SQLite synchronous=FULL in WAL mode,
// PostgreSQL with fsync and synchronous commit on), values bound, rows read
// whole. Rounds are paired (the back ends alternate which goes first) and
// the medians are printed with the machine's load.
//
//   sqldb_bench [rounds] [inserts per thread] [selects per thread]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "lib/quarantine/db/db_query.h"
#include "platform/sqldb/sqldb.h"
#include "tests/support/pg_cluster.h"

using velmoran::bench::LoadAverage;
using velmoran::bench::Median;
using velmoran::bench::RunStatement;

namespace {

constexpr int kThreads = 16;
constexpr int kConnections = 5;
constexpr const char* kCreate =
    "CREATE TABLE Items (Id bigint IDENTITY (1, 1) NOT NULL, Tag nvarchar(64) COLLATE Latin1_General_CI_AS NOT "
    "NULL, N int NOT NULL, Data image NULL, CONSTRAINT PK_Items PRIMARY KEY CLUSTERED (Id))";

// Runs `perThread` operations on each of 16 threads; operations per second.
template <class Op>
double Measure(int perThread, Op op) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      try {
        for (int i = 0; i < perThread; ++i) op(t, i, rng);
      } catch (const vlt::CDBException& e) {
        std::fprintf(stderr, "failed: %s\n", e.GetDescription().c_str());
        failed = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) std::exit(1);
  return kThreads * perThread / seconds;
}

struct Figures {
  double inserts = 0, selects = 0;
};

Figures Round(const char* pool, int inserts, int selects) {
  Figures f;
  std::atomic<int64_t> rows{0};
  const std::vector<uint8_t> data(256, 0x5A);
  f.inserts = Measure(inserts, [&](int t, int i, std::mt19937&) {
    vlt::CDBQuery q(pool);
    q.SetQuery("INSERT INTO Items (Tag, N, Data) VALUES (?, ?, ?)");
    q.AddParameter("Tag", "thread " + std::to_string(t) + " item " + std::to_string(i), true, false);
    q.AddParameter("N", i);
    q.AddParameter("Data", data.data(), data.size());
    q.ExecuteNoRecords();
    ++rows;
  });
  int64_t total = 0;
  {
    vlt::CDBQuery q(pool);
    q.SetQuery("SELECT count(*) FROM Items");
    q.Execute();
    std::string n;
    q >> n;
    total = std::stoll(n);
  }
  f.selects = Measure(selects, [&](int, int, std::mt19937& rng) {
    vlt::CDBQuery q(pool);
    q.SetQuery("SELECT Tag, N, Data FROM Items WHERE Id = ?");
    q.AddParameter("Id", std::to_string(std::uniform_int_distribution<int64_t>(1, total)(rng)));
    q.Execute();
    std::string tag;
    long n = 0;
    uint8_t buffer[256];
    q >> tag >> n >> vlt::CDBQuery::ByteBuffer{buffer, sizeof buffer};
    if (tag.empty()) throw vlt::CDBExceptionList(vlt::CDBException::Record("no row"));
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int inserts = argc > 2 ? std::atoi(argv[2]) : 200;
  const int selects = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::printf("machine: %u cpus, load average %s\n", std::thread::hardware_concurrency(), LoadAverage().c_str());

  velmoran::bench::DatabaseMachine machine;
  if (!machine.Start("sqldb-bench")) return 1;
  const std::string lite = machine.Sqlite();
  const std::string pg = machine.Postgres();

  std::vector<double> liteIns, liteSel, pgIns, pgSel;
  for (int r = 0; r < rounds; ++r) {
    const std::string db = "bench" + std::to_string(r);
    if (!RunStatement(lite, "CREATE DATABASE " + db) || !RunStatement(pg, "CREATE DATABASE " + db)) return 1;
    if (!RunStatement(lite + "Initial Catalog=" + db, kCreate) || !RunStatement(pg + "Initial Catalog=" + db, kCreate))
      return 1;
    vlt::PoolRegistry::RegisterProvider("SQLite", lite + "Initial Catalog=" + db, kConnections, "?", false);
    vlt::PoolRegistry::RegisterProvider("PostgreSQL", pg + "Initial Catalog=" + db, kConnections, "?", false);
    Figures l, p;
    if (r % 2 == 0) {
      l = Round("SQLite", inserts, selects);
      p = Round("PostgreSQL", inserts, selects);
    } else {
      p = Round("PostgreSQL", inserts, selects);
      l = Round("SQLite", inserts, selects);
    }
    std::printf("round %d: SQLite %8.0f inserts/s %8.0f selects/s | PostgreSQL %8.0f inserts/s %8.0f selects/s\n",
                r + 1, l.inserts, l.selects, p.inserts, p.selects);
    liteIns.push_back(l.inserts);
    liteSel.push_back(l.selects);
    pgIns.push_back(p.inserts);
    pgSel.push_back(p.selects);
    vlt::PoolRegistry::DestroyAll();
  }
  std::printf("median of %d rounds, %d threads over %d connections:\n", rounds, kThreads, kConnections);
  std::printf("  SQLite     %8.0f inserts/s %8.0f selects/s\n", Median(liteIns), Median(liteSel));
  std::printf("  PostgreSQL %8.0f inserts/s %8.0f selects/s\n", Median(pgIns), Median(pgSel));
  std::printf("  SQLite / PostgreSQL: inserts %.2f, selects %.2f\n", Median(liteIns) / Median(pgIns),
              Median(liteSel) / Median(pgSel));
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
