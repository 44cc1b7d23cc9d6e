#pragma once
// The statements the quarantine set-up sends, built per back end from the
// names and passwords the administrator typed.
//
// - A database or login name must be a plain identifier (IsValidSqlName: a
//   letter or "_", then letters, digits or "_", at most kMaxSqlNameChars,
//   and no reserved word of SQL); the steps refuse any other name before
//   they build a statement. The database layer reads a quoted plain name as
//   a bare one, which PostgreSQL folds to lower case: a login name must
//   therefore be in lower case too (IsValidLoginName), so that the login
//   connects under the name it was made with. Names are written quoted
//   (QuoteName); a database name in lower case, as the database layer names
//   catalogs.
// - Passwords are written as standard string literals (QuoteText: quotes
//   doubled; the PostgreSQL sessions keep standard_conforming_strings on, so
//   a backslash stands for itself). A text with a NUL is refused.
// - Every builder gives exactly one statement.
// Pure functions; thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/sqldb/sqldb.h"

namespace velmoran::vltsetup {

constexpr size_t kMaxSqlNameChars = 63;

bool IsValidSqlName(std::string_view name);
bool IsValidLoginName(std::string_view name);
std::string QuoteName(std::string_view name);
// False for a text with a NUL character.
bool QuoteText(std::string_view text, std::string& out);

// The statements. A database name passed here is valid (IsValidSqlName).
std::string CreateDatabaseStatement(std::string_view database);
std::string DropDatabaseStatement(plat::sqldb::Backend backend, std::string_view database);
// The quarantine table as the set-up makes it: the quarantine manager's
// column list up to SsAttemptNumber, with the primary key.
std::string SetupMessagesTableStatement();
// The probe that tells a current-format database from an old one.
constexpr const char kFormatProbeStatement[] = "SELECT ReprocessAttemptNumber FROM Messages";
// The upgrade of a kept database; empty when the back end has nothing to do.
std::string UpgradeStatement(plat::sqldb::Backend backend);
// Logins (PostgreSQL roles). False when the password holds a NUL.
std::string RoleExistsStatement(std::string_view login);
bool CreateLoginStatement(std::string_view login, std::string_view password, std::string& out);
bool SetLoginPasswordStatement(std::string_view login, std::string_view password, std::string& out);
std::string DatabaseOwnerStatement(std::string_view database, std::string_view login);
std::string TableOwnerStatement(std::string_view login);

}  // namespace velmoran::vltsetup
