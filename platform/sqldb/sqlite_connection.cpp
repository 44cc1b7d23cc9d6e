// The embedded back end: one SQLite file per database in the server's
// folder, WAL journal, writers queued by a busy handler on the platform
// clock, statements interrupted when the command time-out passes.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sqldb/backends.h"
#include "platform/sqldb/casefold.h"
#include "platform/sqldb/datetime.h"
#include "platform/sqldb/translate.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::sqldb {

namespace {

constexpr const char* kSqliteConnectionSource = "SQLite";
constexpr size_t kMaxCachedStatements = 64;
// Virtual machine steps between two looks at the command time-out.
constexpr int kProgressSteps = 1000;

// The error record fields of a SQLite result code.
void Describe(int rc, const char*& sqlState, int32_t& number) {
  number = kErrorInCommand;
  switch (rc & 0xFF) {
    case SQLITE_CONSTRAINT: sqlState = "23000"; break;
    case SQLITE_TOOBIG:
    case SQLITE_RANGE: sqlState = "22001"; break;
    case SQLITE_MISMATCH: sqlState = "22018"; break;
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
      sqlState = "08004";
      number = kErrorFailed;
      break;
    case SQLITE_ERROR: sqlState = "42000"; break;
    default: sqlState = "HY000"; break;
  }
}

void UtcNow(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch()).count();
  const std::string text = FormatDateTime(ms);
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string_view TextOf(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)))
           : std::string_view();
}

void DateDiffFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto unit = DateUnitFromName(TextOf(argv[0]));
  const auto from = ParseDateTime(TextOf(argv[1]));
  const auto to = ParseDateTime(TextOf(argv[2]));
  if (!unit) {
    sqlite3_result_error(ctx, "Unknown datediff unit.", -1);
  } else if (!from || !to) {
    sqlite3_result_error(ctx, "Conversion failed when converting date and/or time from character string.", -1);
  } else {
    sqlite3_result_int64(ctx, DateDiff(*unit, *from, *to));
  }
}

// like(pattern, value[, escape]), as "value LIKE pattern [ESCAPE escape]".
void LikeFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  char32_t escape = 0;
  if (argc == 3) {
    const std::string_view e = TextOf(argv[2]);
    const size_t n = Utf8SequenceAt(e, 0, &escape);
    if (n == 0 || n != e.size()) {
      sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
      return;
    }
  }
  sqlite3_result_int(ctx, LikeMatch(TextOf(argv[1]), TextOf(argv[0]), escape) ? 1 : 0);
}

int CompareCi(void*, int na, const void* a, int nb, const void* b) {
  return CompareFolded(std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
                       std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

bool MakeFolder(const std::string& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (!std::filesystem::create_directories(folder, ec)) return std::filesystem::is_directory(folder, ec);
  ::chmod(folder.c_str(), 0700);
  return true;
}

bool IsPlainDatabaseName(const std::string& lower) {
  bool plain = !lower.empty() && lower.size() <= 128;
  for (char c : lower) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '-');
  return plain;
}

// A process other than this one with one of `files` open (its id), or 0.
pid_t OtherProcessHolding(const std::vector<std::string>& files) {
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pidText = proc.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (pid == ::getpid()) continue;
    std::error_code fdError;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdError)) {
      std::error_code linkError;
      const std::string target = std::filesystem::read_symlink(fd.path(), linkError).string();
      if (linkError) continue;
      for (const std::string& f : files)
        if (target == f) return pid;
    }
  }
  return 0;
}

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(std::string folder, bool server) : m_folder(std::move(folder)), m_server(server) {
    SetDialect(Backend::SQLite, true);
  }
  ~SqliteConnection() override {
    for (auto& [sql, st] : m_statements) sqlite3_finalize(st);
    if (m_db != nullptr) sqlite3_close_v2(m_db);
  }

  bool Start(const std::string& path, uint32_t timeoutMs, std::vector<Error>& errors) {
    m_deadline = timeoutMs == 0 ? kNoDeadline : DeadlineAfter(timeoutMs);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(m_db, 1);
      sqlite3_busy_handler(m_db, &SqliteConnection::Busy, this);
      sqlite3_progress_handler(m_db, kProgressSteps, &SqliteConnection::Progress, this);
      const int fn = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
      sqlite3_create_function(m_db, "vm_utcnow", 0, SQLITE_UTF8, nullptr, UtcNow, nullptr, nullptr);
      sqlite3_create_function(m_db, "vm_datediff", 3, fn, nullptr, DateDiffFn, nullptr, nullptr);
      sqlite3_create_function(m_db, "like", 2, fn, nullptr, LikeFn, nullptr, nullptr);
      sqlite3_create_function(m_db, "like", 3, fn, nullptr, LikeFn, nullptr, nullptr);
      sqlite3_create_collation(m_db, "VM_CI", SQLITE_UTF8, nullptr, CompareCi);
      const char* setup = m_server ? "PRAGMA foreign_keys=ON"
                                   : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON";
      rc = sqlite3_exec(m_db, setup, nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
      const char* state = nullptr;
      int32_t number = 0;
      Describe(rc, state, number);
      errors.push_back(Error{m_timedOut ? kTimeoutText : (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc)),
                             m_timedOut ? kErrorTimeout : kErrorFailed, kSqliteConnectionSource, state, rc});
      return false;
    }
    return true;
  }

  bool IsAlive() override { return m_db != nullptr; }
  Backend GetBackend() const override { return Backend::SQLite; }

 protected:
  const char* SourceName() const override { return kSqliteConnectionSource; }

  bool Run(const Translation& t, const std::vector<Value>& params, Result& out, uint64_t deadline) override {
    m_deadline = deadline;
    m_timedOut = false;
    if (!t.createDatabase.empty()) return CreateDatabaseFile(t.createDatabase);
    if (!t.dropDatabase.empty()) return DropDatabaseFile(t.dropDatabase);
    const char* rest = t.sql.c_str();
    bool cacheable = !t.batch;
    while (rest != nullptr && *rest != '\0') {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      auto cached = cacheable ? m_statements.find(t.sql) : m_statements.end();
      if (cached != m_statements.end()) {
        st = cached->second;
      } else {
        const int rc = sqlite3_prepare_v3(m_db, rest, -1, cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
        if (rc != SQLITE_OK) return Fail(rc);
        if (st == nullptr) break;  // only blanks or a comment remained
        if (cacheable) {
          if (m_statements.size() >= kMaxCachedStatements) {
            for (auto& [sql, old] : m_statements) sqlite3_finalize(old);
            m_statements.clear();
          }
          m_statements.emplace(t.sql, st);
        }
      }
      const bool ok = Step(st, params, out);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      if (!cacheable) sqlite3_finalize(st);
      if (!ok) return false;
      rest = cacheable ? nullptr : tail;
    }
    return true;
  }

  bool LoadTable(const std::string& table, TableInfo& info, uint64_t deadline) override {
    m_deadline = deadline;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT name, type FROM pragma_table_info(?1)", -1, &st, nullptr) != SQLITE_OK)
      return false;
    sqlite3_bind_text(st, 1, table.c_str(), static_cast<int>(table.size()), SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const char* type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      if (name != nullptr) info[AsciiLower(name)] = ColumnFromType(type ? type : "", 0);
    }
    sqlite3_finalize(st);
    return !info.empty();
  }

 private:
  static int Busy(void* self, int count) {
    auto* c = static_cast<SqliteConnection*>(self);
    if (TickCount64() >= c->m_deadline) {
      c->m_timedOut = true;
      return 0;
    }
    SleepMs(count < 20 ? 1 : 5);
    return 1;
  }

  static int Progress(void* self) {
    auto* c = static_cast<SqliteConnection*>(self);
    if (TickCount64() < c->m_deadline) return 0;
    c->m_timedOut = true;
    return 1;
  }

  bool Fail(int rc) {
    if (m_timedOut || (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_INTERRUPT) {
      AddError(kTimeoutText, kErrorTimeout, "HYT00", rc);
      return false;
    }
    const char* state = nullptr;
    int32_t number = 0;
    Describe(rc, state, number);
    AddError(sqlite3_errmsg(m_db), number, state, rc);
    return false;
  }

  bool Bind(sqlite3_stmt* st, const std::vector<Value>& params) {
    const int n = sqlite3_bind_parameter_count(st);
    for (int k = 1; k <= n; ++k) {
      const char* name = sqlite3_bind_parameter_name(st, k);
      const size_t index = name != nullptr ? std::strtoul(name + 1, nullptr, 10) : 0;
      if (index == 0 || index > params.size()) return Fail(SQLITE_RANGE);
      const Value& v = params[index - 1];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case Value::Kind::Null: rc = sqlite3_bind_null(st, k); break;
        case Value::Kind::Int: rc = sqlite3_bind_int64(st, k, v.AsInt()); break;
        case Value::Kind::Double: rc = sqlite3_bind_double(st, k, v.AsDouble()); break;
        case Value::Kind::Bool: rc = sqlite3_bind_int(st, k, v.AsBool() ? 1 : 0); break;
        case Value::Kind::Text:
          rc = sqlite3_bind_text64(st, k, v.AsText().data(), v.AsText().size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        case Value::Kind::Bytes:
          // A zero-length blob bound by pointer would read as NULL.
          rc = v.AsBytes().empty() ? sqlite3_bind_zeroblob(st, k, 0)
                                   : sqlite3_bind_blob64(st, k, v.AsBytes().data(), v.AsBytes().size(), SQLITE_STATIC);
          break;
      }
      if (rc != SQLITE_OK) return Fail(rc);
    }
    return true;
  }

  bool Step(sqlite3_stmt* st, const std::vector<Value>& params, Result& out) {
    if (!Bind(st, params)) return false;
    int columns = 0;
    for (bool first = true;; first = false) {
      const int rc = sqlite3_step(st);
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(rc);
      if (first) {
        // Only now: a cached statement is prepared anew by its first step
        // when the schema changed, and "*" may stand for other columns.
        columns = sqlite3_column_count(st);
        if (columns > 0) {
          out.Clear();
          for (int c = 0; c < columns; ++c) {
            const char* name = sqlite3_column_name(st, c);
            out.columns.emplace_back(name ? name : "");
          }
        }
      }
      if (rc == SQLITE_DONE) {
        if (columns == 0) out.rowsAffected = static_cast<uint64_t>(sqlite3_changes64(m_db));
        return true;
      }
      std::vector<Value> row;
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: row.push_back(Value::Int(sqlite3_column_int64(st, c))); break;
          case SQLITE_FLOAT: row.push_back(Value::Double(sqlite3_column_double(st, c))); break;
          case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
            row.push_back(Value::Text(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, c)))));
            break;
          }
          case SQLITE_BLOB: {
            const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
            const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, c));
            row.push_back(Value::Bytes(p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>()));
            break;
          }
          default: row.emplace_back(); break;
        }
      }
      out.rows.push_back(std::move(row));
    }
  }

  void AlreadyExists(const std::string& name) {
    AddError("Database '" + name + "' already exists. Choose a different database name.", kErrorInCommand, "42000",
             1801);
  }

  bool CreateDatabaseFile(const std::string& name) {
    const std::string lower = AsciiLower(name);
    if (!IsPlainDatabaseName(lower)) {
      AddError("The database name '" + name + "' is not a plain name.", kErrorInCommand, "42000");
      return false;
    }
    if (!MakeFolder(m_folder)) {
      AddError("The database folder cannot be created.", kErrorFailed, "HY000", errno);
      return false;
    }
    // The file is made whole under a hidden name and then linked to its
    // own: no other connection opens a database that is still being made
    // (its journal switch would fail as "database is locked"), and an
    // existing database is never touched.
    const std::string path = m_folder + "/" + lower + ".db";
    if (::access(path.c_str(), F_OK) == 0) {
      AlreadyExists(name);
      return false;
    }
    std::string made = m_folder + "/." + lower + ".db.XXXXXX";
    const int fd = ::mkostemp(made.data(), O_CLOEXEC);
    if (fd < 0) {
      AddError("CREATE DATABASE failed: " + std::string(std::strerror(errno)), kErrorInCommand, "42000", errno);
      return false;
    }
    ::close(fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(made.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    const int linked = rc == SQLITE_OK ? ::link(made.c_str(), path.c_str()) : 0;
    const int linkError = errno;
    ::unlink(made.c_str());
    if (rc != SQLITE_OK) {
      AddError("CREATE DATABASE failed: " + std::string(sqlite3_errstr(rc)), kErrorInCommand, "42000", rc);
      return false;
    }
    if (linked != 0) {
      if (linkError == EEXIST)
        AlreadyExists(name);
      else
        AddError("CREATE DATABASE failed: " + std::string(std::strerror(linkError)), kErrorInCommand, "42000",
                 linkError);
      return false;
    }
    return true;
  }

  // Removes a database's file and its journal files, unless another
  // process has one of them open: what that process wrote next would be
  // lost with the unlinked file.
  bool DropDatabaseFile(const std::string& name) {
    const std::string lower = AsciiLower(name);
    const std::string path = m_folder + "/" + lower + ".db";
    struct stat st {};
    if (!IsPlainDatabaseName(lower) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      AddError("Cannot drop the database '" + name + "', because it does not exist or you do not have permission.",
               kErrorInCommand, "42000", 3701);
      return false;
    }
    std::error_code ec;
    const std::string real = std::filesystem::weakly_canonical(path, ec).string();
    const std::string& p = ec ? path : real;
    const std::vector<std::string> files = {p, p + "-wal", p + "-shm"};
    const pid_t holder = OtherProcessHolding(files);
    if (holder != 0) {
      AddError("Cannot drop database \"" + name + "\" because it is currently in use by process " +
                   std::to_string(holder) + ".",
               kErrorInCommand, "42000", 3702);
      return false;
    }
    for (const std::string& f : files) ::unlink(f.c_str());
    return true;
  }

  std::string m_folder;
  bool m_server;
  sqlite3* m_db = nullptr;
  uint64_t m_deadline = kNoDeadline;
  bool m_timedOut = false;
  std::unordered_map<std::string, sqlite3_stmt*> m_statements;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const DataSource& source, uint32_t timeoutMs, std::vector<Error>& errors) {
  const bool server = source.catalog.empty();
  std::string path = ":memory:";
  if (!server) {
    path = source.folder + "/" + source.catalog + ".db";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      errors.push_back(
          Error{"Cannot open database \"" + source.catalog + "\" requested by the login. The login failed.",
                kErrorFailed, kSqliteConnectionSource, "08004", 4060});
      return nullptr;
    }
  }
  auto c = std::make_unique<SqliteConnection>(source.folder, server);
  if (!c->Start(path, timeoutMs, errors)) return nullptr;
  return c;
}

}  // namespace plat::sqldb
