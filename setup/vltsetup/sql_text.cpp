#include "setup/vltsetup/sql_text.h"

#include "lib/quarantine/database/vlt_database.h"
#include "platform/text.h"

namespace velmoran::vltsetup {

namespace {

// The set-up's table ends with this column; the quarantine manager adds its
// own columns after it when it upgrades the table.
constexpr const char kLastSetupColumn[] = "SsAttemptNumber";

// Words the statements cannot take as a name: PostgreSQL's reserved words
// and those the database layer translates.
constexpr std::string_view kReservedWords[] = {
    "ADD", "ALL", "ALTER", "ANALYSE", "ANALYZE", "AND", "ANY", "ARRAY", "AS", "ASC", "ASYMMETRIC", "AUTHORIZATION",
    "BEGIN", "BINARY", "BOTH", "CASE", "CAST", "CHECK", "COLLATE", "COLLATION", "COLUMN", "COMMIT", "CONCURRENTLY",
    "CONSTRAINT", "CREATE", "CROSS", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_SCHEMA",
    "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "DATABASE", "DATEDIFF", "DEFAULT", "DEFERRABLE", "DESC",
    "DISTINCT", "DO", "DROP", "ELSE", "END", "ESCAPE", "EXCEPT", "FALSE", "FETCH", "FOR", "FOREIGN", "FREEZE",
    "FROM", "FULL", "GETUTCDATE", "GRANT", "GROUP", "HAVING", "IDENTITY", "ILIKE", "IN", "INITIALLY", "INNER",
    "INTERSECT", "INTO", "IS", "ISNULL", "JOIN", "KEY", "LATERAL", "LEADING", "LEFT", "LIKE", "LIMIT", "LOCALTIME",
    "LOCALTIMESTAMP", "NATURAL", "NOT", "NOTNULL", "NULL", "OFFSET", "ON", "ONLY", "OR", "ORDER", "OUTER", "OUTPUT",
    "OVERLAPS", "PLACING", "PRIMARY", "REFERENCES", "RETURNING", "RIGHT", "ROLLBACK", "SELECT", "SESSION_USER", "SET",
    "SIMILAR", "SOME", "SYMMETRIC", "TABLE", "TABLESAMPLE", "THEN", "TO", "TOP", "TRAILING", "TRAN", "TRANSACTION",
    "TRUE", "UNION", "UNIQUE", "USER", "USING", "VARIADIC", "VERBOSE", "WHEN", "WHERE", "WINDOW", "WITH",
};

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

std::string Lower(std::string_view s) { return plat::AsciiLower(s); }

}  // namespace

bool IsValidSqlName(std::string_view name) {
  if (name.empty() || name.size() > kMaxSqlNameChars || !IsLetter(name[0])) return false;
  for (char c : name)
    if (!IsLetter(c) && !(c >= '0' && c <= '9')) return false;
  const std::string upper = plat::AsciiUpper(name);
  for (std::string_view word : kReservedWords)
    if (upper == word) return false;
  return true;
}

bool IsValidLoginName(std::string_view name) { return IsValidSqlName(name) && Lower(name) == name; }

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool QuoteText(std::string_view text, std::string& out) {
  out = "'";
  for (char c : text) {
    if (c == '\0') return false;
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return true;
}

std::string CreateDatabaseStatement(std::string_view database) {
  return "CREATE DATABASE " + QuoteName(Lower(database)) + " COLLATE " + vlt::kDatabaseCollation;
}

std::string DropDatabaseStatement(plat::sqldb::Backend backend, std::string_view database) {
  // PostgreSQL ends the sessions on the database with the drop itself.
  return "DROP DATABASE " + QuoteName(Lower(database)) +
         (backend == plat::sqldb::Backend::PostgreSQL ? " WITH (FORCE)" : "");
}

std::string SetupMessagesTableStatement() {
  std::string s = "CREATE TABLE Messages (";
  for (const vlt::ColumnDefinition& c : vlt::kMessagesColumns) {
    s += std::string(c.name) + " " + c.definition + ",";
    if (std::string_view(c.name) == kLastSetupColumn) break;
  }
  return s + "CONSTRAINT PK_Vlt_Messages PRIMARY KEY CLUSTERED (QuarantineId))";
}

std::string UpgradeStatement(plat::sqldb::Backend backend) {
  // The embedded table's ReasonDetails is already text and nullable.
  if (backend == plat::sqldb::Backend::SQLite) return std::string();
  return "ALTER TABLE Messages ALTER COLUMN ReasonDetails DROP NOT NULL";
}

std::string RoleExistsStatement(std::string_view login) {
  std::string literal;
  QuoteText(login, literal);
  return "SELECT rolname FROM pg_roles WHERE rolname = " + literal;
}

bool CreateLoginStatement(std::string_view login, std::string_view password, std::string& out) {
  std::string literal;
  if (!QuoteText(password, literal)) return false;
  out = "CREATE ROLE " + QuoteName(login) + " WITH LOGIN PASSWORD " + literal;
  return true;
}

bool SetLoginPasswordStatement(std::string_view login, std::string_view password, std::string& out) {
  std::string literal;
  if (!QuoteText(password, literal)) return false;
  out = "ALTER ROLE " + QuoteName(login) + " PASSWORD " + literal;
  return true;
}

std::string DatabaseOwnerStatement(std::string_view database, std::string_view login) {
  return "ALTER DATABASE " + QuoteName(Lower(database)) + " OWNER TO " + QuoteName(login);
}

std::string TableOwnerStatement(std::string_view login) { return "ALTER TABLE Messages OWNER TO " + QuoteName(login); }

}  // namespace velmoran::vltsetup
