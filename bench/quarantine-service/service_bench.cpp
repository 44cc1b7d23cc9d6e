// Two figures of the quarantine manager at work:
//
// 1. One background pass over marked rows: the deleting worker's pass
//    (CProcessContent::DeletingPass) over `rows` items marked for deletion,
//    each a stored file and a row, on the embedded SQLite database and on a
//    PostgreSQL server started for the run. Both do the same work (the same
//    object, store and statements; both durable). Rounds are paired: the
//    back ends alternate which goes first. Filling the rows and files is
//    outside the timing.
// 2. Commits per second through the running program: vlt started in console
//    mode on its default (embedded) database, 8 client threads committing
//    4 KB attachments through the quarantine client over platform/com.
//    There is no peer here, so no ratio.
//
// Medians are printed with the machine's load before and after.
//
//   quarantine_service_bench [rounds] [rows] [commits per client]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_report.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/timers/clock.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/processing/process_content.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "quarantine-manager/store/quarantine_store.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/quarantine_database.h"
#include "tests/support/quarantine_service.h"

namespace fs = std::filesystem;

using velmoran::bench::LoadAverage;
using velmoran::bench::Median;
using velmoran::bench::RunStatement;

namespace {

constexpr int kClients = 8;
constexpr size_t kCommitBytes = 4096;
constexpr int kInsertBatch = 200;

// Fills a fresh database with `rows` items marked for deletion, ids 1..rows,
// each with its stored file below `store`.
bool Fill(const std::string& connection, const fs::path& store, int rows) {
  plat::sqldb::DataSource source;
  if (!plat::sqldb::ParseConnectionString(connection, source)) return false;
  std::vector<plat::sqldb::Error> errors;
  auto sql = plat::sqldb::Open(source, 60000, errors);
  if (!sql) return false;
  const vlt::CalendarTime now = vlt::UtcCalendar(plat::WallNow());
  const fs::path folder = store / vlt::SubDirectoryName(vlt::LocalCalendar(plat::WallNow()), 1);
  fs::create_directories(folder);
  for (int first = 1; first <= rows; first += kInsertBatch) {
    std::string statement =
        "INSERT INTO Messages (TypeId, Sender, Recipients, SubmitTime, Reason, MessageSize, StoragePath, "
        "ProcessAction, ProcessState) VALUES ";
    std::vector<plat::sqldb::Value> params;
    for (int id = first; id < first + kInsertBatch && id <= rows; ++id) {
      const std::string path = (folder / vlt::StoredName(now, id, "exe")).string();
      velmoran::test::WriteFileBytes(path, "x");
      statement += std::string(id == first ? "" : ",") + "(0, 's', 'r', getutcdate(), 200, 1, ?, 1, 0)";
      params.push_back(plat::sqldb::Value::Text(path));
    }
    plat::sqldb::Result r;
    if (!sql->Execute(statement, params, r, 60000)) {
      std::fprintf(stderr, "fill: %s\n", sql->Errors().empty() ? "?" : sql->Errors()[0].description.c_str());
      return false;
    }
  }
  plat::sqldb::Result r;
  return sql->Execute("SELECT max(QuarantineId), count(*) FROM Messages", {}, r, 60000) && !r.rows.empty() &&
         r.rows[0][0].AsInt() == rows && r.rows[0][1].AsInt() == rows;
}

// One deleting pass: rows per second, or 0 when it left rows behind.
double DeletingPass(const std::string& connection, int rows) {
  vlt::CProcessContent processing;
  const auto t0 = std::chrono::steady_clock::now();
  processing.DeletingPass();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  plat::sqldb::Result r;
  if (!RunStatement(connection, "SELECT 1")) return 0;
  plat::sqldb::DataSource source;
  std::vector<plat::sqldb::Error> errors;
  plat::sqldb::ParseConnectionString(connection, source);
  auto sql = plat::sqldb::Open(source, 60000, errors);
  if (!sql || !sql->Execute("SELECT count(*) FROM Messages", {}, r, 60000) || r.rows.empty() ||
      r.rows[0][0].AsInt() != 0) {
    std::fprintf(stderr, "the pass left rows behind\n");
    return 0;
  }
  return rows / seconds;
}

int PassFigures(int rounds, int rows) {
  velmoran::bench::DatabaseMachine machine;
  if (!machine.Start("vlt-pass")) return 1;
  const fs::path root = machine.Root();
  if (!vlt::CreateProcessEvents()) return 1;
  const fs::path store = root / "quarantine";
  fs::create_directories(store);
  vlt::CSettings settings(nullptr);
  vlt::CSettingsValues values;
  values.m_quarantineDir = store.string();
  values.m_quarantineSubdirFilesMaximumNumber = rows + 1;
  values.m_globalRetentionPeriod = 259200000;
  values.m_globalCleanUpInterval = 360000;
  values.m_automaticallyProcessUnsafeMessages = 480;
  vlt::test::SetValues(settings, values);
  vlt::g_settings = &settings;
  vlt::CStatistics statistics(nullptr);
  vlt::g_statistics = &statistics;

  std::vector<double> lite, pg;
  for (int round = 0; round < rounds; ++round) {
    const std::string db = "vltpass" + std::to_string(round);
    double l = 0, p = 0;
    for (int half = 0; half < 2; ++half) {
      const bool sqliteNow = (round % 2 == 0) == (half == 0);
      const std::string server = sqliteNow ? machine.Sqlite() : machine.Postgres();
      if (!RunStatement(server, "CREATE DATABASE " + db) ||
          !RunStatement(server + "Initial Catalog=" + db, vlt::MessagesTableStatement()) ||
          !Fill(server + "Initial Catalog=" + db, store, rows))
        return 1;
      if (sqliteNow)
        velmoran::test::WriteQuarantineDatabaseParameters(machine.SqliteFolder(), db, "vlt");
      else
        velmoran::test::WriteQuarantineDatabaseParameters(machine.Cluster().DataSource(), db,
                                                          velmoran::test::PgCluster::User());
      (sqliteNow ? l : p) = DeletingPass(server + "Initial Catalog=" + db, rows);
      vlt::PoolRegistry::DestroyAll();
      for (const auto& e : fs::directory_iterator(store)) fs::remove_all(e.path());
    }
    std::printf("round %d: SQLite %8.1f rows/s | PostgreSQL %8.1f rows/s\n", round + 1, l, p);
    lite.push_back(l);
    pg.push_back(p);
  }
  std::printf("deleting pass over %d marked rows, median of %d rounds:\n", rows, rounds);
  std::printf("  SQLite     %8.1f rows/s (%.2f s)\n", Median(lite), rows / Median(lite));
  std::printf("  PostgreSQL %8.1f rows/s (%.2f s)\n", Median(pg), rows / Median(pg));
  std::printf("  SQLite / PostgreSQL: %.2f\n", Median(lite) / Median(pg));
  vlt::g_statistics = nullptr;
  vlt::g_settings = nullptr;
  vlt::CloseProcessEvents();
  return 0;
}

int CommitFigures(int rounds, int perClient) {
  std::vector<double> figures;
  for (int round = 0; round < rounds; ++round) {
    velmoran::test::TempRoot root;
    velmoran::test::QuarantineService service;
    std::string error;
    const std::string skip = service.Prepare(plat::sqldb::Backend::SQLite, root.path(), error);
    if (!skip.empty() || !error.empty()) {
      std::fprintf(stderr, "vlt cannot run: %s%s\n", skip.c_str(), error.c_str());
      return 1;
    }
    plat::reg::Key k;
    plat::reg::Key::Create(plat::reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\NVAVMSED", k);
    k.SetString("ImagePath", (root / "svc/nvavmsed").string(), true);
    const fs::path work = root / "svc/temp";
    fs::create_directories(work);
    if (!service.Start() || !CreateQuarantineManager(QuarantineClientOptions{false, true})) return 1;
    const std::string content(kCommitBytes, 'c');
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    const auto t0 = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < perClient; ++i) {
          const std::string name = "c" + std::to_string(c) + "-" + std::to_string(i) + ".exe";
          const std::string path = (work / name).string();
          velmoran::test::WriteFileBytes(path, content);
          const char* strings[6] = {name.c_str(), "s@example.com", "r@example.com", "bench", "Box", "Inbox"};
          uint64_t id = 0;
          CQarantManagerGuard guard;
          if (!guard || FAILED(guard->commitAttachment(path.c_str(), kCommitBytes, strings, 2, "Eicar", nullptr, 0,
                                                       &id, true)))
            ++failed;
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    DestroyQuarantineManager();
    if (failed > 0 || service.Count() != kClients * perClient) {
      std::fprintf(stderr, "%d commits failed\n", failed.load());
      return 1;
    }
    service.Stop();
    figures.push_back(kClients * perClient / seconds);
    std::printf("round %d: %8.1f commits/s\n", round + 1, figures.back());
  }
  std::printf("commits through vlt (SQLite, %d clients x %d, %zu bytes), median of %d rounds: %.1f commits/s\n",
              kClients, perClient, kCommitBytes, rounds, Median(figures));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int perClient = argc > 3 ? std::atoi(argv[3]) : 250;
  std::printf("machine: %u cpus, load average %s\n", std::thread::hardware_concurrency(), LoadAverage().c_str());
  if (PassFigures(rounds, rows) != 0) return 1;
  if (CommitFigures(rounds, perClient) != 0) return 1;
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}
