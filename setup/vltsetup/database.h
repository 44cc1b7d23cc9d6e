#pragma once
// The quarantine database steps of the set-up: the provider choice, the
// look for an earlier quarantine database, the creation behaviours, and the
// quarantine manager's login.
//
// - Every step makes its own CADOtoDB, connects with the administrator
//   login (SqlUserName, SqlUserPassword) and the current provider, and ends
//   its sessions before it returns.
// - A database or login name that is not a plain identifier (sql_text.h) is
//   refused with the step's last error before any statement runs.
// - Failures set the plug-in's last error (kMsg* below), the error text and
//   the result together. Nothing is rolled back.
// - On the embedded database there are no logins: the login step only
//   checks the name and traces that.
// Process-wide state (settings.h); one thread.
#include <cstdint>
#include <string>

#include "setup/vltsetup/ado.h"

namespace velmoran::vltsetup {

// Ids of the plug-in's own strings that the database steps set.
constexpr uint32_t kMsgDatabaseNotCreated = 24;
constexpr uint32_t kMsgComFailed = 32;
constexpr uint32_t kMsgNoConnection = 34;
constexpr uint32_t kMsgLoginFailed = 35;

constexpr const char kProviderNative[] = "SQLNCLI";
constexpr const char kProviderOleDb[] = "SQLOLEDB";
constexpr int kProviderPassesWithRetry = 3;
constexpr int kConnectAttemptsWithRetry = 3;

bool SelectSqlProvider(std::string& errorText, bool retry);
// The look on the login page: sets DatabaseFound, OldFormatDatabase and the
// creation behaviour; changes nothing when the server cannot be reached.
void LookForPreviousDatabase();
int ProcessVltDatabase(void* window, const std::string& title, bool retry, const std::string& database,
                       int16_t installMode, int16_t behavior, const std::string& server, const std::string& instance,
                       const std::string& user, const std::string& password, const std::string& programFiles,
                       std::string& errorText);
int ProcessMseDatabase(CADOtoDB& db, int16_t behavior, const std::string& database, std::string& errorText);
bool CreateNewMseDatabase(CADOtoDB& db, const std::string& database, std::string& errorText);
// Neither back end keeps detached database files: nothing is deleted.
void DeleteDetachedDatabase(const std::string& server, const std::string& instance, const std::string& database);
int AddNewLoginToSqlServer(const std::string& server, const std::string& instance, const std::string& database,
                           const std::string& user, const std::string& password, const std::string& login,
                           const std::string& loginPassword, std::string& errorText);

}  // namespace velmoran::vltsetup
