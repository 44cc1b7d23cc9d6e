#pragma once
// The quarantine manager's database parameters for a test database or a
// benchmark's: writes ServerAddress, DatabaseName, UserVltName, the
// enciphered (empty) UserVltPassword and SqlProvider into the service's
// Parameters key (as the set-up does), so that a CVltDatabase made
// afterwards reaches that database.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/passwords/stored_password.h"
#include "lib/quarantine/common/service_keys.h"
#include "platform/registry/registry.h"
#include "tests/support/test_database.h"

namespace velmoran::test {

// The Data Source of the database's server.
inline std::string DataSourceOf(const TestDatabase& database, const std::filesystem::path& root) {
  return database.backend() == plat::sqldb::Backend::PostgreSQL ? PgCluster::Shared().DataSource()
                                                                : (root / "sqldb-test").string();
}

// Writes the values for a database `name` on the server `dataSource`;
// false when a value cannot be written.
inline bool WriteQuarantineDatabaseParameters(const std::string& dataSource, const std::string& name,
                                              const std::string& user, const std::string& provider = "SQLOLEDB") {
  plat::reg::Key key;
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, vlt::kVltParametersKey, key) != ERROR_SUCCESS) return false;
  uint8_t block[kPasswordWorkBytes + 8];
  uint32_t length = 0;
  if (!EncryptPasswordA("", block, &length)) return false;
  return key.SetString("ServerAddress", dataSource) == ERROR_SUCCESS &&
         key.SetString("DatabaseName", name) == ERROR_SUCCESS && key.SetString("UserVltName", user) == ERROR_SUCCESS &&
         key.SetBinary("UserVltPassword", std::vector<uint8_t>(block, block + length)) == ERROR_SUCCESS &&
         key.SetString("SqlProvider", provider) == ERROR_SUCCESS;
}

inline bool WriteQuarantineDatabaseParameters(const TestDatabase& database, const std::filesystem::path& root,
                                              const std::string& provider = "SQLOLEDB") {
  const bool pg = database.backend() == plat::sqldb::Backend::PostgreSQL;
  return WriteQuarantineDatabaseParameters(DataSourceOf(database, root), database.name(),
                                           pg ? PgCluster::User() : "vlt", provider);
}

}  // namespace velmoran::test
