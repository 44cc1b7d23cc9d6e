#include "setup/vltsetup/database.h"

#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_text.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::vltsetup {

namespace {

#define DB_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define DB_ERROR(...) NVTRACE(setup::kTraceModule, TRACE_ERROR, 0, __VA_ARGS__)

constexpr const char kMaskedPassword[] = "*******";

bool Connect(CADOtoDB& db, const std::string& address, const std::string& user, const std::string& password,
             std::string& errorText) {
  return db.AdoOpenConnection(address, user, password, State().provider, errorText);
}

}  // namespace

bool SelectSqlProvider(std::string& errorText, bool retry) {
  SetupState& st = State();
  CADOtoDB db;
  const std::string address = ComposeSqlServerName();
  bool opened = false;
  for (int pass = 0; pass < (retry ? kProviderPassesWithRetry : 1) && !opened; ++pass) {
    for (const char* provider : {kProviderNative, kProviderOleDb}) {
      st.provider = provider;
      if (Connect(db, address, st.sql.SqlUserName, st.sql.SqlUserPassword, errorText)) {
        opened = true;
        break;
      }
    }
  }
  db.AdoCloseConnection();
  return opened;
}

void LookForPreviousDatabase() {
  SetupState& st = State();
  NVISU_ShowProgressDialog(st.window, st.caption.c_str(), "Looking for previous VLT database instances...");
  plat::SleepMs(static_cast<uint32_t>(st.progressPauseMs));
  CADOtoDB db;
  std::string errorText;
  if (Connect(db, ComposeSqlServerName(), st.sql.SqlUserName, st.sql.SqlUserPassword, errorText)) {
    const std::string& name = st.sql.SqlDatabaseName;
    if (!db.AdoDatabaseExists(name)) {
      DB_TRACE("No '%s' database is discovered  on Sql server.\n", name.c_str());
      st.databaseFound = false;
      st.sql.DatabaseCreationBehavior = 0;
    } else {
      st.databaseFound = true;
      st.sql.DatabaseCreationBehavior = 1;
      st.oldFormatDatabase = !db.AdoExecuteCommand(name, kFormatProbeStatement, errorText);
      DB_TRACE(st.oldFormatDatabase ? "Old format vlt database is exists on Sql server.\n"
                                    : "New format vlt database is exists on Sql server.\n");
    }
  }
  db.AdoCloseConnection();
  NVISU_HideProgressDialog();
}

int ProcessVltDatabase(void*, const std::string&, bool retry, const std::string& database, int16_t, int16_t behavior,
                       const std::string& server, const std::string& instance, const std::string& user,
                       const std::string& password, const std::string&, std::string& errorText) {
  DB_TRACE("ProcessVltDatabase: server '%s', instance '%s', user '%s', database '%s', behavior %d\n", server.c_str(),
           instance.c_str(), user.c_str(), database.c_str(), behavior);
  if (behavior >= 0 && behavior <= 3 && behavior != 1 && !IsValidSqlName(database)) {
    errorText = "The database name '" + database +
                "' is not valid: it must begin with a letter or '_', hold only letters, digits and '_' (at most " +
                std::to_string(kMaxSqlNameChars) + " characters), and be no reserved word.";
    DB_ERROR("Refused database name '%s'.\n", database.c_str());
    setup::LoadErrorString(kMsgDatabaseNotCreated);
    return 1;
  }
  CADOtoDB db;
  const std::string address = ComposeSqlServerName(server, instance);
  DB_TRACE("Connection string: szServerName: '%s', strSqlUserName: '%s', strSqlUserPassword: '%s'\n", address.c_str(),
           user.c_str(), kMaskedPassword);
  bool opened = false;
  for (int i = 0; i < (retry ? kConnectAttemptsWithRetry : 1) && !opened; ++i)
    opened = Connect(db, address, user, password, errorText);
  if (!opened) {
    DB_ERROR("Error occured in time of opening connection to Sql server.\n");
    setup::LoadErrorString(kMsgNoConnection);
    return 1;
  }
  int result = ProcessMseDatabase(db, behavior, database, errorText);
  if (result != 0) {
    DeleteDetachedDatabase(server, instance, database);
    result = ProcessMseDatabase(db, behavior, database, errorText);
  }
  db.AdoCloseConnection();
  return result;
}

int ProcessMseDatabase(CADOtoDB& db, int16_t behavior, const std::string& database, std::string& errorText) {
  bool created = true;
  switch (behavior) {
    case 0:
      DB_TRACE("Create new DB.\n");
      created = CreateNewMseDatabase(db, database, errorText);
      break;
    case 1: {
      DB_TRACE("Leave old DB and continue work with this DB.\n");
      const std::string upgrade = UpgradeStatement(db.GetBackend());
      std::string ignored;
      if (upgrade.empty() || !db.AdoExecuteCommand(database, upgrade, ignored))
        DB_TRACE("Error occured in time of updating old DB to new format with ReasonDetails as nvarchar. Table already "
                 "has new format.\n");
      return 0;
    }
    case 2: {
      DB_TRACE("Remove old DB and create new one.\n");
      std::string dropError;
      db.AdoDeleteDatabase(database, &dropError);
      created = CreateNewMseDatabase(db, database, errorText);
      // A database that could not be dropped explains the failure better.
      if (!created && !dropError.empty()) errorText = dropError;
      break;
    }
    case 3:
      DB_TRACE("Leave old DB and create new one.\n");
      created = CreateNewMseDatabase(db, database, errorText);
      break;
    default:
      return 0;
  }
  if (created) return 0;
  DB_ERROR("Error occured in time of creating new DB.\n");
  setup::LoadErrorString(kMsgDatabaseNotCreated);
  return 1;
}

bool CreateNewMseDatabase(CADOtoDB& db, const std::string& database, std::string& errorText) {
  if (!db.AdoCreateEmptyDatabase(database, errorText)) return false;
  DB_TRACE("Empty database created: %s.\n", database.c_str());
  if (!db.AdoAddTable(database, SetupMessagesTableStatement())) return false;
  DB_TRACE("Tables created for : %s.\n", database.c_str());
  return true;
}

void DeleteDetachedDatabase(const std::string&, const std::string&, const std::string& database) {
  DB_TRACE("No detached files of '%s' to delete: the database server keeps none.\n", database.c_str());
}

int AddNewLoginToSqlServer(const std::string& server, const std::string& instance, const std::string& database,
                           const std::string& user, const std::string& password, const std::string& login,
                           const std::string& loginPassword, std::string& errorText) {
  if (!IsValidLoginName(login) || !IsValidSqlName(database)) {
    errorText = "The login name '" + login + "' or the database name '" + database +
                "' is not valid: a name must begin with a letter or '_', hold only letters (lower case in a login "
                "name), digits and '_', and be no reserved word.";
    DB_ERROR("Refused login name '%s' or database name '%s'.\n", login.c_str(), database.c_str());
    setup::LoadErrorString(kMsgLoginFailed);
    return 1;
  }
  CADOtoDB db;
  if (!Connect(db, ComposeSqlServerName(server, instance), user, password, errorText)) {
    DB_ERROR("Error occured in time of opening connection to Sql server for user '%s'.\n", user.c_str());
    setup::LoadErrorString(kMsgNoConnection);
    return 1;
  }
  if (db.GetBackend() == plat::sqldb::Backend::SQLite) {
    DB_TRACE("The embedded database has no logins: login '%s' is not needed.\n", login.c_str());
    return 0;
  }
  DB_TRACE("tune vltuser login...\n");
  plat::sqldb::Result roles;
  std::string roleStatement;
  bool ok = db.Query(RoleExistsStatement(login), roles, errorText);
  if (ok)
    ok = roles.rows.empty() ? CreateLoginStatement(login, loginPassword, roleStatement)
                            : SetLoginPasswordStatement(login, loginPassword, roleStatement);
  if (ok) ok = db.Query(roleStatement, roles, errorText);
  if (!ok) {
    if (errorText.empty()) errorText = "The password holds a character the server cannot take.";
    DB_ERROR("Error occured in time of tuning vltuser login '%s'.\n", login.c_str());
    setup::LoadErrorString(kMsgLoginFailed);
    return 1;
  }
  DB_TRACE("setting roles for vlt user.\n");
  if (!db.Query(DatabaseOwnerStatement(database, login), roles, errorText) ||
      !db.AdoExecuteCommand(database, TableOwnerStatement(login), errorText)) {
    DB_ERROR("Error in time add db_owner role to user.\n");
    setup::LoadErrorString(kMsgLoginFailed);
    return 1;
  }
  db.AdoCloseConnection();
  return 0;
}

}  // namespace velmoran::vltsetup
