#pragma once
// A throwaway PostgreSQL server for tests and benchmarks: initdb and pg_ctl
// into a fresh temporary folder, listening on a Unix socket in that folder
// only (no TCP port), trust authentication for the login "velmoran". When
// the process runs as root the server runs as the postgres account (which
// then owns the folder). The object stops the server and removes the folder.
//
// Use: skip with PgCluster::MissingReason() when the server package is not
// installed; otherwise start one (or share one per test program through
// PgCluster::Shared()) and connect with ConnectionString(catalog).
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace velmoran::test {

class PgCluster {
 public:
  struct Options {
    // fsync and full-page writes on, as a production server; tests run
    // faster without.
    bool durable = false;
  };

  // Empty when initdb and pg_ctl are installed; otherwise the reason.
  static std::string MissingReason();

  PgCluster() : PgCluster(Options{}) {}
  explicit PgCluster(const Options& options);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool Started() const { return m_started; }
  // Why the server did not start (with the tail of its log).
  const std::string& Error() const { return m_error; }
  const std::string& Folder() const { return m_dir; }
  static const char* User() { return "velmoran"; }

  // The Data Source of a connection string ("postgresql:///?host=<folder>").
  std::string DataSource() const;
  // "Provider=sqloledb;Data Source=...;User Id=velmoran;Password='';Initial
  // Catalog=<catalog>"; no Initial Catalog for an empty one.
  std::string ConnectionString(const std::string& catalog) const;
  // Makes a database; false when createdb fails.
  bool CreateDatabase(const std::string& name);

  // One cluster per test program, started at the first call and stopped at
  // exit.
  static PgCluster& Shared();

 private:
  bool InitData(const std::string& data);
  bool Initdb(const std::string& data, const std::string& log);
  bool Run(const std::vector<std::string>& argv, const std::string& log);

  std::string m_bin;
  TempFolder m_folder;
  std::string m_dir;  // m_folder's path
  bool m_started = false;
  bool m_asPostgres = false;
  std::string m_error;
};

}  // namespace velmoran::test
