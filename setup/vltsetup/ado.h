#pragma once
// CADOtoDB: the quarantine set-up's database object and its operations, over
// the database layer (platform/sqldb) in place of ADO.
//
// - AdoOpenConnection resolves the server address as a Data Source (the
//   embedded database, a local instance's PostgreSQL server, or a
//   "postgresql://" address) and connects with the login and password
//   given apart from the address; the provider is recorded and changes
//   nothing. The embedded database has no logins and takes any.
// - The connection's current database is the database of its session: setting
//   the default database opens a session on it (the old one is kept when
//   that fails); AdoDeleteDatabase goes back to the server's own session.
// - Statements are the caller's (sql_text.h); rows they return are dropped.
// - Failures are traced at error severity with the lines the operations
//   name; error texts get the server's description.
// One object per database step, used by one thread; it owns its sessions.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sqldb/sqldb.h"

namespace velmoran::vltsetup {

constexpr uint32_t kConnectTimeoutMs = 30000;
constexpr uint32_t kCommandTimeoutMs = 120000;

class CADOtoDB {
 public:
  CADOtoDB();
  ~CADOtoDB();
  CADOtoDB(const CADOtoDB&) = delete;
  CADOtoDB& operator=(const CADOtoDB&) = delete;

  bool AdoOpenConnection(const std::string& server, const std::string& login, const std::string& password,
                         const std::string& provider, std::string& errorText);
  void AdoCloseConnection();
  bool AdoDatabaseExists(const std::string& database);
  bool AdoSetDefaultDatabase(const std::string& database);
  bool AdoCreateEmptyDatabase(const std::string& database, std::string& errorText);
  // Ends the sessions on the database and drops it; the failure's
  // description goes to `errorText` when given.
  void AdoDeleteDatabase(const std::string& database, std::string* errorText = nullptr);
  bool AdoAddTable(const std::string& database, const std::string& statement);
  bool AdoExecuteCommand(const std::string& database, const std::string& statement, std::string& errorText);
  // Runs a statement in the current database and keeps its rows.
  bool Query(const std::string& statement, plat::sqldb::Result& out, std::string& errorText);

  bool IsOpen() const { return m_session != nullptr; }
  plat::sqldb::Backend GetBackend() const { return m_source.backend; }
  // The current database, lower case; empty for the server's own session.
  const std::string& CurrentDatabase() const { return m_source.catalog; }
  // Connection attempts made by every object of the process.
  static uint64_t ConnectionAttempts();

 private:
  bool Run(const std::string& statement, plat::sqldb::Result& out, plat::sqldb::Error& error);
  bool SwitchTo(const std::string& catalog, plat::sqldb::Error& error);

  plat::sqldb::DataSource m_source;
  std::unique_ptr<plat::sqldb::Connection> m_session;
};

}  // namespace velmoran::vltsetup
