#include "platform/registry/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>

#include "platform/bytes.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::reg {

namespace {

// Busy time-out of a connection: how long a writer waits for another
// process's transaction before the operation fails.
constexpr int kBusyTimeoutMs = 60000;
// Interval at which WaitForChange looks at the store.
constexpr int kPollMs = 10;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL,"
    " seq_self INTEGER NOT NULL DEFAULT 0, seq_tree INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, lname))",
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL, name TEXT NOT NULL, lname TEXT NOT NULL, type INTEGER NOT NULL,"
    " data BLOB NOT NULL, UNIQUE(key, lname))",
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO meta(k, v) VALUES('seq', 0)",
    ("INSERT OR IGNORE INTO keys(id, parent, name, lname) VALUES(1, 0, '', 'hive0'), (2, 0, '', 'hive1'),"
     " (3, 0, '', 'hive2'), (4, 0, '', 'hive3')"),
};

// One connection per machine root and process. Every use holds `mu`, so the
// threads of a process take turns on it and transactions never interleave.
struct Db {
  sqlite3* db = nullptr;
  std::mutex mu;
  std::map<const char*, sqlite3_stmt*> stmts;
  // Commits made through this connection (PRAGMA data_version only counts
  // other connections' commits).
  std::atomic<uint64_t> localCommits{0};

  ~Db() {
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // A cached prepared statement, reset and unbound.
  sqlite3_stmt* Stmt(const char* sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
    stmts.emplace(sql, st);
    return st;
  }
};

std::mutex g_cacheMu;
std::map<std::string, std::unique_ptr<Db>>* g_cache = nullptr;
pid_t g_cachePid = 0;

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A folder or file of the store as it must be: of the right kind, this
// account's and closed to everyone else.
bool Private(const struct stat& st, bool folder) {
  return (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Makes the folder and the database file when they are missing and checks
// both (neither is followed when it is a link).
bool PrepareStore(const std::filesystem::path& dir, const std::string& file) {
  if (!plat::CreateMachineRoot()) return false;
  if (mkdir(dir.c_str(), kStoreFolderMode) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !Private(st, true)) return false;
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode);
  if (fd < 0) return false;
  const bool ok = fstat(fd, &st) == 0 && Private(st, false);
  close(fd);
  return ok;
}

// True when the tables and their fixed rows (the change counter, the four
// hives) are in place, found with a read: every process opens the store and
// nearly all find it made, so they need not queue for the write lock.
bool SchemaReady(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT (SELECT count(*) FROM meta WHERE k = 'seq')"
                         " + (SELECT count(*) FROM keys WHERE id BETWEEN 1 AND 4)"
                         " + (SELECT count(*) FROM vals WHERE 0)",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return false;  // a table is missing
  }
  const bool ready = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 5;
  sqlite3_finalize(st);
  return ready;
}

std::unique_ptr<Db> OpenDb(const std::filesystem::path& root) {
  auto dir = root / "registry";
  auto file = (dir / "registry.db").string();
  if (!PrepareStore(dir, file)) return nullptr;
  auto d = std::make_unique<Db>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;  // the file is made above, with its mode
  if (sqlite3_open_v2(file.c_str(), &d->db, flags, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(d->db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(d->db, 1);
  if (!Exec(d->db, "PRAGMA journal_mode=WAL") || !Exec(d->db, "PRAGMA synchronous=NORMAL")) return nullptr;
  if (SchemaReady(d->db)) return d;
  if (!Exec(d->db, "BEGIN IMMEDIATE")) return nullptr;
  for (const char* sql : kSchema) {
    if (!Exec(d->db, sql)) {
      Exec(d->db, "ROLLBACK");
      return nullptr;
    }
  }
  if (!Exec(d->db, "COMMIT")) {
    Exec(d->db, "ROLLBACK");
    return nullptr;
  }
  return d;
}

// The connection of this process for the current root; null when the store
// cannot be opened. A child that inherited the parent's cache through fork
// leaves it alone (a SQLite connection must not cross a fork) and opens its
// own.
Db* GetDb() {
  std::string root = plat::MachineRoot().string();
  std::lock_guard<std::mutex> lock(g_cacheMu);
  if (g_cache == nullptr || g_cachePid != getpid()) {
    g_cache = new std::map<std::string, std::unique_ptr<Db>>();  // an inherited map is leaked on purpose
    g_cachePid = getpid();
  }
  auto it = g_cache->find(root);
  if (it != g_cache->end()) return it->second.get();
  auto d = OpenDb(root);
  if (!d) return nullptr;
  Db* raw = d.get();
  g_cache->emplace(root, std::move(d));
  return raw;
}

// A transaction on a locked connection: BEGIN IMMEDIATE for writers (so two
// writers queue on the busy time-out instead of failing on an upgrade), a
// deferred BEGIN for readers that need one consistent view.
class Txn {
 public:
  Txn(Db& d, bool write) : m_d(d), m_write(write) { m_ok = Exec(d.db, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  ~Txn() {
    if (m_ok && !m_done) Exec(m_d.db, "ROLLBACK");
  }
  bool ok() const { return m_ok; }
  bool Commit() {
    m_done = true;
    if (!Exec(m_d.db, "COMMIT")) {
      Exec(m_d.db, "ROLLBACK");
      return false;
    }
    if (m_write) m_d.localCommits.fetch_add(1);
    return true;
  }
  // The change number of this transaction (one for all changes in it).
  bool Seq(int64_t& out) {
    if (m_seq == 0) {
      // Plain statements: RETURNING would buffer its row in a temporary
      // table on every change.
      sqlite3_stmt* st = m_d.Stmt("UPDATE meta SET v = v + 1 WHERE k = 'seq'");
      if (st == nullptr || sqlite3_step(st) != SQLITE_DONE) return false;
      st = m_d.Stmt("SELECT v FROM meta WHERE k = 'seq'");
      if (st == nullptr || sqlite3_step(st) != SQLITE_ROW) return false;
      m_seq = sqlite3_column_int64(st, 0);
      sqlite3_reset(st);
    }
    out = m_seq;
    return true;
  }

 private:
  Db& m_d;
  bool m_write;
  bool m_ok = false;
  bool m_done = false;
  int64_t m_seq = 0;
};

LONG Fail(bool write) { return write ? ERROR_CANTWRITE : ERROR_CANTREAD; }

size_t Utf16Length(std::string_view s) { return plat::Utf8ToUtf16(s).size(); }

// Splits a key path into its components: backslash-separated, empty
// components skipped, "Wow6432Node" dropped (the two views are one tree).
LONG SplitPath(std::string_view path, std::vector<std::string_view>& out) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view comp = path.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty() || plat::IEquals(comp, "Wow6432Node")) continue;
    if (Utf16Length(comp) > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
    out.push_back(comp);
    if (out.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

bool KeyExists(Db& d, int64_t id) {
  sqlite3_stmt* st = d.Stmt("SELECT 1 FROM keys WHERE id = ?1");
  if (st == nullptr) return false;
  sqlite3_bind_int64(st, 1, id);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  sqlite3_reset(st);
  return found;
}

// Marks a change at key `id`: its own number, and the subtree number of it
// and every ancestor.
bool Bump(Db& d, Txn& t, int64_t id) {
  int64_t seq = 0;
  if (!t.Seq(seq)) return false;
  sqlite3_stmt* st = d.Stmt("UPDATE keys SET seq_self = ?2 WHERE id = ?1");
  if (st == nullptr) return false;
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_int64(st, 2, seq);
  if (sqlite3_step(st) != SQLITE_DONE) return false;
  // Up the parent chain one key at a time (a recursive query would build a
  // temporary table on every change).
  for (size_t depth = 0; id > 0 && depth <= kMaxKeyDepth + 1; ++depth) {
    st = d.Stmt("UPDATE keys SET seq_tree = ?2 WHERE id = ?1");
    if (st == nullptr) return false;
    sqlite3_bind_int64(st, 1, id);
    sqlite3_bind_int64(st, 2, seq);
    if (sqlite3_step(st) != SQLITE_DONE) return false;
    st = d.Stmt("SELECT parent FROM keys WHERE id = ?1");
    if (st == nullptr) return false;
    sqlite3_bind_int64(st, 1, id);
    int rc = sqlite3_step(st);
    id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
  }
  return true;
}

// Walks `comps` down from key `start`, creating missing keys when `create`.
// `path` starts as the start key's path and ends as the found key's.
LONG Walk(Db& d, Txn* t, int64_t start, const std::vector<std::string_view>& comps, bool create, int64_t& outId,
          std::string& path) {
  int64_t cur = start;
  bool bumped = false;
  for (std::string_view comp : comps) {
    std::string lname = plat::AsciiLower(comp);
    sqlite3_stmt* st = d.Stmt("SELECT id, name FROM keys WHERE parent = ?1 AND lname = ?2");
    if (st == nullptr) return Fail(create);
    sqlite3_bind_int64(st, 1, cur);
    sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    if (!path.empty()) path += '\\';
    if (rc == SQLITE_ROW) {
      int64_t next = sqlite3_column_int64(st, 0);
      path.append(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 1)));
      sqlite3_reset(st);
      cur = next;
      continue;
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return Fail(create);
    if (!create) return ERROR_FILE_NOT_FOUND;
    int64_t seq = 0;
    if (!t->Seq(seq)) return ERROR_CANTWRITE;
    if (!bumped) {
      if (!Bump(d, *t, cur)) return ERROR_CANTWRITE;
      bumped = true;
    }
    st = d.Stmt("INSERT INTO keys(parent, name, lname, seq_self, seq_tree) VALUES(?1, ?2, ?3, ?4, ?4)");
    if (st == nullptr) return ERROR_CANTWRITE;
    sqlite3_bind_int64(st, 1, cur);
    sqlite3_bind_text(st, 2, comp.data(), static_cast<int>(comp.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, seq);
    if (sqlite3_step(st) != SQLITE_DONE) return ERROR_CANTWRITE;
    cur = sqlite3_last_insert_rowid(d.db);
    path.append(comp);
  }
  outId = cur;
  return ERROR_SUCCESS;
}

// Deletes key `id` with everything below it, or only what is below it (its
// values and subkeys) when `keepSelf`.
LONG DeleteBelow(Db& d, Txn& t, int64_t id, bool keepSelf) {
  sqlite3_stmt* st = d.Stmt("SELECT parent FROM keys WHERE id = ?1");
  if (st == nullptr) return ERROR_CANTWRITE;
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_ROW) {
    sqlite3_reset(st);
    return ERROR_KEY_DELETED;
  }
  int64_t parent = sqlite3_column_int64(st, 0);
  sqlite3_reset(st);
  st = d.Stmt(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
      " DELETE FROM vals WHERE key IN (SELECT id FROM sub)");
  if (st == nullptr) return ERROR_CANTWRITE;
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_DONE) return ERROR_CANTWRITE;
  st = d.Stmt(
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
      " DELETE FROM keys WHERE id IN (SELECT id FROM sub) AND (?2 = 0 OR id <> ?1)");
  if (st == nullptr) return ERROR_CANTWRITE;
  sqlite3_bind_int64(st, 1, id);
  sqlite3_bind_int(st, 2, keepSelf ? 1 : 0);
  if (sqlite3_step(st) != SQLITE_DONE) return ERROR_CANTWRITE;
  if (!Bump(d, t, keepSelf || parent == 0 ? id : parent)) return ERROR_CANTWRITE;
  return ERROR_SUCCESS;
}

int64_t RootId(Hive hive) { return static_cast<int64_t>(hive) + 1; }
bool ValidHive(Hive hive) { return static_cast<uint32_t>(hive) <= static_cast<uint32_t>(Hive::ClassesRoot); }

LONG CheckValueName(std::string_view name) {
  return Utf16Length(name) > kMaxValueNameChars ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

}  // namespace

// ---- opening and deleting keys ----

static LONG OpenFrom(int64_t start, const std::string& startPath, std::string_view sub, bool create, int64_t& outId,
                     std::string& outPath) {
  std::vector<std::string_view> comps;
  LONG rc = SplitPath(sub, comps);
  if (rc != ERROR_SUCCESS) return rc;
  Db* d = GetDb();
  if (d == nullptr) return Fail(create);
  std::lock_guard<std::mutex> lock(d->mu);
  Txn t(*d, create);
  if (!t.ok()) return Fail(create);
  if (!KeyExists(*d, start)) return ERROR_KEY_DELETED;
  std::string path = startPath;
  int64_t id = 0;
  rc = Walk(*d, &t, start, comps, create, id, path);
  if (rc != ERROR_SUCCESS) return rc;
  if (create && !t.Commit()) return ERROR_CANTWRITE;
  outId = id;
  outPath = std::move(path);
  return ERROR_SUCCESS;
}

LONG Key::Open(Hive hive, std::string_view path, Key& out) {
  if (!ValidHive(hive)) return ERROR_INVALID_PARAMETER;
  Key k;
  k.m_hive = hive;
  LONG rc = OpenFrom(RootId(hive), std::string(), path, false, k.m_id, k.m_path);
  if (rc == ERROR_SUCCESS) out = std::move(k);
  return rc;
}

LONG Key::Create(Hive hive, std::string_view path, Key& out) {
  if (!ValidHive(hive)) return ERROR_INVALID_PARAMETER;
  Key k;
  k.m_hive = hive;
  LONG rc = OpenFrom(RootId(hive), std::string(), path, true, k.m_id, k.m_path);
  if (rc == ERROR_SUCCESS) out = std::move(k);
  return rc;
}

LONG Key::OpenSubKey(std::string_view sub, Key& out) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  Key k;
  k.m_hive = m_hive;
  LONG rc = OpenFrom(m_id, m_path, sub, false, k.m_id, k.m_path);
  if (rc == ERROR_SUCCESS) out = std::move(k);
  return rc;
}

LONG Key::CreateSubKey(std::string_view sub, Key& out) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  Key k;
  k.m_hive = m_hive;
  LONG rc = OpenFrom(m_id, m_path, sub, true, k.m_id, k.m_path);
  if (rc == ERROR_SUCCESS) out = std::move(k);
  return rc;
}

static LONG DeleteTreeFrom(int64_t start, bool startIsRoot, std::string_view sub) {
  std::vector<std::string_view> comps;
  LONG rc = SplitPath(sub, comps);
  if (rc != ERROR_SUCCESS) return rc;
  if (comps.empty() && startIsRoot) return ERROR_ACCESS_DENIED;
  Db* d = GetDb();
  if (d == nullptr) return ERROR_CANTWRITE;
  std::lock_guard<std::mutex> lock(d->mu);
  Txn t(*d, true);
  if (!t.ok()) return ERROR_CANTWRITE;
  if (!KeyExists(*d, start)) return ERROR_KEY_DELETED;
  std::string path;
  int64_t id = 0;
  rc = Walk(*d, &t, start, comps, false, id, path);
  if (rc != ERROR_SUCCESS) return rc;
  rc = DeleteBelow(*d, t, id, comps.empty());
  if (rc != ERROR_SUCCESS) return rc;
  return t.Commit() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LONG Key::DeleteTree(Hive hive, std::string_view path) {
  if (!ValidHive(hive)) return ERROR_INVALID_PARAMETER;
  return DeleteTreeFrom(RootId(hive), true, path);
}

LONG Key::DeleteSubKeyTree(std::string_view sub) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  return DeleteTreeFrom(m_id, m_id == RootId(m_hive), sub);
}

// ---- values ----

LONG Key::QueryValue(std::string_view name, DWORD* type, std::vector<uint8_t>* data) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  if (CheckValueName(name) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  Db* d = GetDb();
  if (d == nullptr) return ERROR_CANTREAD;
  std::lock_guard<std::mutex> lock(d->mu);
  Txn t(*d, false);
  if (!t.ok()) return ERROR_CANTREAD;
  std::string lname = plat::AsciiLower(name);
  sqlite3_stmt* st = d->Stmt("SELECT type, data FROM vals WHERE key = ?1 AND lname = ?2");
  if (st == nullptr) return ERROR_CANTREAD;
  sqlite3_bind_int64(st, 1, m_id);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (type != nullptr) *type = static_cast<DWORD>(sqlite3_column_int64(st, 0));
    if (data != nullptr) {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
      int n = sqlite3_column_bytes(st, 1);
      data->assign(p, p + (p != nullptr ? n : 0));
    }
    sqlite3_reset(st);
    return ERROR_SUCCESS;
  }
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) return ERROR_CANTREAD;
  return KeyExists(*d, m_id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LONG Key::SetValue(std::string_view name, DWORD type, const void* data, size_t size) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  if (CheckValueName(name) != ERROR_SUCCESS || size > kMaxValueBytes || (data == nullptr && size != 0))
    return ERROR_INVALID_PARAMETER;
  Db* d = GetDb();
  if (d == nullptr) return ERROR_CANTWRITE;
  std::lock_guard<std::mutex> lock(d->mu);
  Txn t(*d, true);
  if (!t.ok()) return ERROR_CANTWRITE;
  if (!KeyExists(*d, m_id)) return ERROR_KEY_DELETED;
  std::string lname = plat::AsciiLower(name);
  // An existing value keeps its place (and its first spelling) in the
  // enumeration order.
  sqlite3_stmt* st = d->Stmt(
      "INSERT INTO vals(key, name, lname, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT(key, lname) DO UPDATE SET type = excluded.type, data = excluded.data");
  if (st == nullptr) return ERROR_CANTWRITE;
  static const uint8_t kEmpty = 0;
  sqlite3_bind_int64(st, 1, m_id);
  sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 4, type);
  sqlite3_bind_blob(st, 5, size != 0 ? data : &kEmpty, static_cast<int>(size), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) return ERROR_CANTWRITE;
  if (!Bump(*d, t, m_id)) return ERROR_CANTWRITE;
  return t.Commit() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

LONG Key::DeleteValue(std::string_view name) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  if (CheckValueName(name) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
  Db* d = GetDb();
  if (d == nullptr) return ERROR_CANTWRITE;
  std::lock_guard<std::mutex> lock(d->mu);
  Txn t(*d, true);
  if (!t.ok()) return ERROR_CANTWRITE;
  if (!KeyExists(*d, m_id)) return ERROR_KEY_DELETED;
  std::string lname = plat::AsciiLower(name);
  sqlite3_stmt* st = d->Stmt("DELETE FROM vals WHERE key = ?1 AND lname = ?2");
  if (st == nullptr) return ERROR_CANTWRITE;
  sqlite3_bind_int64(st, 1, m_id);
  sqlite3_bind_text(st, 2, lname.data(), static_cast<int>(lname.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) != SQLITE_DONE) return ERROR_CANTWRITE;
  if (sqlite3_changes(d->db) == 0) return ERROR_FILE_NOT_FOUND;
  if (!Bump(*d, t, m_id)) return ERROR_CANTWRITE;
  return t.Commit() ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

namespace {

// Row `index` (in index order) of an enumeration query bound to the key id;
// `read` takes the row's columns.
template <typename Read>
LONG EnumRow(int64_t keyId, const char* sql, DWORD index, Read read) {
  Db* d = GetDb();
  if (d == nullptr) return ERROR_CANTREAD;
  std::lock_guard<std::mutex> lock(d->mu);
  Txn t(*d, false);
  if (!t.ok()) return ERROR_CANTREAD;
  if (!KeyExists(*d, keyId)) return ERROR_KEY_DELETED;
  sqlite3_stmt* st = d->Stmt(sql);
  if (st == nullptr) return ERROR_CANTREAD;
  sqlite3_bind_int64(st, 1, keyId);
  sqlite3_bind_int64(st, 2, index);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) read(st);
  sqlite3_reset(st);
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_NO_MORE_ITEMS : ERROR_CANTREAD;
}

void ColumnText(sqlite3_stmt* st, int col, std::string& out) {
  out.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
             static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace

LONG Key::EnumKey(DWORD index, std::string& name) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  return EnumRow(m_id, "SELECT name FROM keys WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2", index,
                 [&](sqlite3_stmt* st) { ColumnText(st, 0, name); });
}

LONG Key::EnumValue(DWORD index, std::string& name, DWORD* type, std::vector<uint8_t>* data) const {
  if (!IsOpen()) return ERROR_INVALID_HANDLE;
  return EnumRow(m_id, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2", index,
                 [&](sqlite3_stmt* st) {
                   ColumnText(st, 0, name);
                   if (type != nullptr) *type = static_cast<DWORD>(sqlite3_column_int64(st, 1));
                   if (data != nullptr) {
                     const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
                     int n = sqlite3_column_bytes(st, 2);
                     data->assign(p, p + (p != nullptr ? n : 0));
                   }
                 });
}

// ---- typed values ----

LONG DecodeDword(DWORD type, const uint8_t* data, size_t size, DWORD& value) {
  if (type != REG_DWORD || size != 4 || data == nullptr) return ERROR_INVALID_DATA;
  value = plat::LoadU32le(data);
  return ERROR_SUCCESS;
}

LONG DecodeQword(DWORD type, const uint8_t* data, size_t size, QWORD& value) {
  if (type != REG_QWORD || size != 8 || data == nullptr) return ERROR_INVALID_DATA;
  value = plat::LoadU64le(data);
  return ERROR_SUCCESS;
}

LONG DecodeString(DWORD type, const uint8_t* data, size_t size, std::string& value) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  value = data != nullptr ? plat::Utf16LeBytesToUtf8(data, size) : std::string();
  return ERROR_SUCCESS;
}

LONG DecodeMultiString(DWORD type, const uint8_t* data, size_t size, std::vector<std::string>& values) {
  if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  values.clear();
  size_t units = data != nullptr ? size / 2 : 0;
  size_t start = 0;
  for (size_t i = 0; i <= units; ++i) {
    bool end = i == units;
    if (!end && (data[2 * i] != 0 || data[2 * i + 1] != 0)) continue;
    if (i == start) break;  // an empty string (or the end) closes the list
    values.push_back(plat::Utf16LeBytesToUtf8(data + 2 * start, 2 * (i - start)));
    start = i + 1;
    if (end) break;
  }
  return ERROR_SUCCESS;
}

std::vector<uint8_t> EncodeMultiString(const std::vector<std::string>& values) {
  std::vector<uint8_t> out;
  for (const auto& v : values) {
    std::string_view s(v);
    s = s.substr(0, s.find('\0'));
    if (s.empty()) continue;  // an empty string would end the list early
    auto b = plat::Utf8ToUtf16LeBytes(s, true);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

LONG Key::GetDword(std::string_view name, DWORD& value) const {
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG rc = QueryValue(name, &type, &data);
  return rc != ERROR_SUCCESS ? rc : DecodeDword(type, data.data(), data.size(), value);
}

LONG Key::GetQword(std::string_view name, QWORD& value) const {
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG rc = QueryValue(name, &type, &data);
  return rc != ERROR_SUCCESS ? rc : DecodeQword(type, data.data(), data.size(), value);
}

LONG Key::GetString(std::string_view name, std::string& value) const {
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG rc = QueryValue(name, &type, &data);
  return rc != ERROR_SUCCESS ? rc : DecodeString(type, data.data(), data.size(), value);
}

LONG Key::GetMultiString(std::string_view name, std::vector<std::string>& values) const {
  DWORD type = 0;
  std::vector<uint8_t> data;
  LONG rc = QueryValue(name, &type, &data);
  return rc != ERROR_SUCCESS ? rc : DecodeMultiString(type, data.data(), data.size(), values);
}

LONG Key::SetDword(std::string_view name, DWORD value) const {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, REG_DWORD, b, sizeof b);
}

LONG Key::SetQword(std::string_view name, QWORD value) const {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return SetValue(name, REG_QWORD, b, sizeof b);
}

LONG Key::SetString(std::string_view name, std::string_view value, bool expand) const {
  auto b = plat::Utf8ToUtf16LeBytes(value, true);
  return SetValue(name, expand ? REG_EXPAND_SZ : REG_SZ, b.data(), b.size());
}

LONG Key::SetMultiString(std::string_view name, const std::vector<std::string>& values) const {
  auto b = EncodeMultiString(values);
  return SetValue(name, REG_MULTI_SZ, b.data(), b.size());
}

LONG Key::SetBinary(std::string_view name, const std::vector<uint8_t>& data) const {
  return SetValue(name, REG_BINARY, data.data(), data.size());
}

// ---- change notification ----

namespace {

// The key's change number; false when the key is gone or the store fails.
bool ReadSeq(Db& d, int64_t id, bool subtree, uint64_t& out) {
  sqlite3_stmt* st = d.Stmt(subtree ? "SELECT seq_tree FROM keys WHERE id = ?1" : "SELECT seq_self FROM keys WHERE id = ?1");
  if (st == nullptr) return false;
  sqlite3_bind_int64(st, 1, id);
  bool found = sqlite3_step(st) == SQLITE_ROW;
  if (found) out = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  return found;
}

int64_t DataVersion(Db& d) {
  sqlite3_stmt* st = d.Stmt("PRAGMA data_version");
  if (st == nullptr) return -1;
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_reset(st);
  return v;
}

}  // namespace

uint64_t Key::ChangeSequence(bool subtree) const {
  if (!IsOpen()) return 0;
  Db* d = GetDb();
  if (d == nullptr) return 0;
  std::lock_guard<std::mutex> lock(d->mu);
  uint64_t seq = 0;
  return ReadSeq(*d, m_id, subtree, seq) ? seq : 0;
}

DWORD Key::WaitForChange(uint64_t since, bool subtree, DWORD timeoutMs) const {
  if (!IsOpen()) return WAIT_FAILED;
  Db* d = GetDb();
  if (d == nullptr) return WAIT_FAILED;
  plat::proc::ClockSlices wait(timeoutMs);
  int64_t lastVersion = -2;
  uint64_t lastLocal = ~uint64_t{0};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d->mu);
      // Only look at the key when some connection committed since the last
      // look: data_version moves with other processes' commits, the local
      // counter with this process's.
      int64_t version = DataVersion(*d);
      uint64_t local = d->localCommits.load();
      if (version != lastVersion || local != lastLocal || version < 0) {
        lastVersion = version;
        lastLocal = local;
        uint64_t seq = 0;
        // A deleted key counts as changed.
        if (!ReadSeq(*d, m_id, subtree, seq) || seq > since) return WAIT_OBJECT_0;
      }
    }
    if (wait.Expired()) return WAIT_TIMEOUT;
    wait.Sleep(kPollMs);
  }
}

void ResetForTests() {
  std::lock_guard<std::mutex> lock(g_cacheMu);
  if (g_cache != nullptr && g_cachePid == getpid()) g_cache->clear();
}

}  // namespace plat::reg
