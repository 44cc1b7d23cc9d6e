#pragma once
// A fresh, empty database on one back end of the SQL database stand-in, for
// a test: a file of the embedded server in a folder below the given root, or
// a database of the test program's shared PostgreSQL cluster
// (PgCluster::Shared()).
//
// Use: skip with TestDatabase::Unavailable(backend) when it is not empty;
// otherwise make one and register ConnectionString() where the code under
// test takes a connection string.
#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/sqldb/sqldb.h"
#include "tests/support/pg_cluster.h"

namespace velmoran::test {

class TestDatabase {
 public:
  // Why the back end cannot run here; empty when it can.
  static std::string Unavailable(plat::sqldb::Backend backend) {
    if (backend != plat::sqldb::Backend::PostgreSQL) return std::string();
    const std::string missing = PgCluster::MissingReason();
    if (!missing.empty()) return "PostgreSQL tests skipped: " + missing;
    if (!PgCluster::Shared().Started()) return "PostgreSQL did not start: " + PgCluster::Shared().Error();
    return std::string();
  }

  TestDatabase(plat::sqldb::Backend backend, const std::filesystem::path& root)
      : m_backend(backend), m_folder((root / "sqldb-test").string()) {
    static std::atomic<int> counter{0};
    m_name = "db" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    plat::sqldb::DataSource ds;
    std::vector<plat::sqldb::Error> errors;
    plat::sqldb::Result r;
    if (!plat::sqldb::ParseConnectionString(ServerConnectionString(), ds, &m_error)) return;
    auto server = plat::sqldb::Open(ds, kTimeoutMs, errors);
    if (!server) {
      m_error = errors.empty() ? "cannot connect" : errors[0].description;
      return;
    }
    if (!server->Execute("CREATE DATABASE " + m_name, {}, r, kTimeoutMs)) {
      m_error = server->Errors().empty() ? "CREATE DATABASE failed" : server->Errors()[0].description;
      return;
    }
    m_ok = true;
  }

  bool ok() const { return m_ok; }
  const std::string& error() const { return m_error; }
  plat::sqldb::Backend backend() const { return m_backend; }
  const std::string& name() const { return m_name; }

  // Connection strings of the database and of its server.
  std::string ConnectionString() const { return ServerConnectionString() + "Initial Catalog=" + m_name; }
  std::string ServerConnectionString() const {
    if (m_backend == plat::sqldb::Backend::PostgreSQL) {
      std::string s = PgCluster::Shared().ConnectionString("");
      if (!s.empty() && s.back() != ';') s += ';';
      return s;
    }
    return "Provider=sqloledb;Data Source=" + m_folder + ";User Id=vlt;Password='';";
  }

  // A connection of the test's own (null on failure).
  std::unique_ptr<plat::sqldb::Connection> Connect() const {
    plat::sqldb::DataSource ds;
    std::vector<plat::sqldb::Error> errors;
    if (!plat::sqldb::ParseConnectionString(ConnectionString(), ds)) return nullptr;
    return plat::sqldb::Open(ds, kTimeoutMs, errors);
  }

  static constexpr uint32_t kTimeoutMs = 30000;

 private:
  plat::sqldb::Backend m_backend;
  std::string m_folder;
  std::string m_name;
  std::string m_error;
  bool m_ok = false;
};

inline const char* BackendName(plat::sqldb::Backend b) {
  return b == plat::sqldb::Backend::SQLite ? "SQLite" : "PostgreSQL";
}

}  // namespace velmoran::test

namespace plat::sqldb {
inline void PrintTo(Backend b, std::ostream* os) { *os << velmoran::test::BackendName(b); }
}  // namespace plat::sqldb
