#pragma once
// The SQL database stand-in: one interface over two back ends, an embedded
// SQLite database (the default) and a PostgreSQL server through libpq.
//
// Statements are written in the quarantine database's dialect (SQL Server's,
// as the quarantine manager uses it) with "?" markers for values; each
// connection translates a statement once for its back end (translate.h),
// binds every value (never pastes one into the text), cuts texts bound to a
// column to the column's declared width and brings date texts bound to a
// datetime column into one form, as the quarantine database did silently.
//
// Connection strings are OLE DB style ("Provider=..;Data Source=..;User
// Id=..;Password=..;Initial Catalog=.."; keys in any case, values optionally
// in single or double quotes with the quote doubled inside). The Provider is
// not looked at, so pools registered for different providers with the same
// parameters reach the same data source. The Data Source decides the back
// end:
//   - "postgresql://..." or "postgres://..." (a libpq URI without
//     credentials; "postgresql:///?host=/socket/folder" for a Unix socket):
//     the PostgreSQL server. User Id and Password are the login, Initial
//     Catalog the database (in lower case, as unquoted names fold); without
//     a catalog the connection goes to the server's "postgres" database.
//   - "<server>" or "<server>\<instance>" with a server of this machine
//     ("(local)", ".", "localhost" or the computer's name, in any case) and
//     an instance (MSSQLSERVER when none) that the instance installer
//     listed under kInstanceServersKey: that PostgreSQL server.
//   - anything else: the embedded server. An absolute path names the folder
//     of its database files; any other value (a server name such as
//     "(local)") means the machine's folder <root>/sqldb. Initial Catalog
//     names the file <folder>/<catalog in lower case>.db, which must exist;
//     without a catalog the connection is the server's own, where CREATE
//     DATABASE makes a new file (mode 0600, WAL journal).
//
// Ownership and threads: a Connection is used by one thread at a time (the
// caller serialises; the quarantine manager's pool holds a slot lock around
// every use). Results are read whole (a client-side cursor). Every wait of a
// statement (busy retries of the embedded database, the command time-out)
// runs on the platform clock; a PostgreSQL connect waits at most the
// time-out in real time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

namespace plat::sqldb {

enum class Backend { SQLite, PostgreSQL };

// A value bound to a marker or read from a result. (Plain members rather
// than a variant: gcc 12 reports false uninitialised reads in variants of
// strings and vectors.)
class Value {
 public:
  enum class Kind { Null, Int, Double, Bool, Text, Bytes };
  Value() = default;
  static Value Int(int64_t v) {
    Value r(Kind::Int);
    r.m_int = v;
    return r;
  }
  static Value Double(double v) {
    Value r(Kind::Double);
    r.m_double = v;
    return r;
  }
  static Value Bool(bool v) {
    Value r(Kind::Bool);
    r.m_int = v ? 1 : 0;
    return r;
  }
  static Value Text(std::string v) {
    Value r(Kind::Text);
    r.m_text = std::move(v);
    return r;
  }
  static Value Bytes(std::vector<uint8_t> v) {
    Value r(Kind::Bytes);
    r.m_bytes = std::move(v);
    return r;
  }

  Kind kind() const { return m_kind; }
  bool IsNull() const { return m_kind == Kind::Null; }
  int64_t AsInt() const { return m_int; }
  double AsDouble() const { return m_double; }
  bool AsBool() const { return m_int != 0; }
  const std::string& AsText() const { return m_text; }
  std::string& MutableText() { return m_text; }
  const std::vector<uint8_t>& AsBytes() const { return m_bytes; }
  bool operator==(const Value& o) const = default;

 private:
  explicit Value(Kind k) : m_kind(k) {}
  Kind m_kind = Kind::Null;
  int64_t m_int = 0;
  double m_double = 0;
  std::string m_text;
  std::vector<uint8_t> m_bytes;
};

// One error or warning of a statement, in the fields the quarantine
// manager's error records carry.
struct Error {
  std::string description;
  int32_t number = 0;
  std::string source;
  std::string sqlState;
  int32_t nativeError = 0;
};

// Numbers of the error records: what the quarantine manager's callers see.
constexpr int32_t kErrorFailed = E_FAIL;                       // cannot connect, connection lost
constexpr int32_t kErrorInCommand = MakeHr(0x80040E14u);       // the statement failed
constexpr int32_t kErrorTimeout = MakeHr(0x80040E31u);         // the command time-out passed
constexpr const char* kTimeoutText = "Query timeout expired";

// The rows of a statement: column names and every row's values.
struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // Rows the last INSERT, UPDATE or DELETE of the statement changed.
  uint64_t rowsAffected = 0;
  void Clear() {
    columns.clear();
    rows.clear();
    rowsAffected = 0;
  }
};

struct DataSource {
  Backend backend = Backend::SQLite;
  std::string folder;   // embedded: the folder of the database files
  std::string uri;      // PostgreSQL: the libpq URI of the server
  std::string catalog;  // database name in lower case; empty: the server's own connection
  std::string user;
  std::string password;
  bool operator==(const DataSource& o) const = default;
};

// Where the instance installer lists the PostgreSQL servers of this
// machine's instances: one string value per instance name (the default
// instance is kDefaultInstanceName) holding the server's libpq URI.
constexpr const char kInstanceServersKey[] = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Velmoran Instance Servers";
constexpr const char kDefaultInstanceName[] = "MSSQLSERVER";

// The URI of the server a local address "<server>[\<instance>]" names:
// empty when the server is not this machine or no instance claims it.
std::string LocalInstanceServer(std::string_view address);

// Maps a connection string to a data source; false (with the reason in
// `error`) for a malformed string, an Initial Catalog that is not a plain
// name, or a relative folder.
bool ParseConnectionString(std::string_view text, DataSource& out, std::string* error = nullptr);

// Width and kind of a table's column, as the layer applies them to bound
// values.
struct ColumnInfo {
  enum class Kind { Text, DateTime, Other } kind = Kind::Other;
  size_t width = 0;  // characters; 0 for no limit
};
using TableInfo = std::unordered_map<std::string, ColumnInfo>;  // by column name in lower case

struct Translation;

class Connection {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement (or a batch without markers) with one value per "?"
  // marker, within `timeoutMs` (0: no limit). `out` receives the columns and
  // rows of the last statement that has columns (none for a statement
  // without rows). False on failure, with the reasons in Errors().
  bool Execute(std::string_view statement, const std::vector<Value>& params, Result& out, uint32_t timeoutMs);

  // Errors and warnings of the last Execute; empty after a clean one.
  const std::vector<Error>& Errors() const { return m_errors; }
  // Whether the connection can still be used, without a round trip; a
  // server that ended the session (or a failed time-out) makes it false.
  virtual bool IsAlive() = 0;
  virtual Backend GetBackend() const = 0;
  // The server's id of this session (the backend process of PostgreSQL;
  // 0 for the embedded database).
  virtual int64_t SessionId() const { return 0; }

 protected:
  Connection();
  // The dialect the statements are translated into (PostgreSQL learns
  // whether ICU collations exist once connected).
  void SetDialect(Backend backend, bool icu);
  // Runs a translated statement with the values bound in marker order.
  virtual bool Run(const Translation& translation, const std::vector<Value>& params, Result& out,
                   uint64_t deadline) = 0;
  // Reads a table's column widths and kinds; false when the table is unknown.
  virtual bool LoadTable(const std::string& table, TableInfo& info, uint64_t deadline) = 0;
  virtual const char* SourceName() const = 0;
  void AddError(std::string description, int32_t number, std::string sqlState, int32_t nativeError = 0);

  std::vector<Error> m_errors;

 private:
  struct Cache;
  bool ApplyTargets(const Translation& t, std::vector<Value>& params, uint64_t deadline);
  std::unique_ptr<Cache> m_cache;
};

// Opens a connection to the data source within `timeoutMs`; null with the
// reasons in `errors`.
std::unique_ptr<Connection> Open(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors);

// The folder of the embedded server when the Data Source names no folder.
std::string DefaultFolder();

}  // namespace plat::sqldb
