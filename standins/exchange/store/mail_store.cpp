#include "standins/exchange/store/mail_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/paths.h"
#include "platform/text.h"
#include "standins/exchange/store/store_time.h"

namespace velmoran::exchange::store {

namespace {

constexpr int kBusyTimeoutMs = 10000;
// Steps of the wait for another connection's write lock: short at first,
// since the store's transactions are short, then 1 ms.
constexpr int kBusyFirstStepUs = 100;
constexpr int kBusyShortSteps = 4;

// SQLite's own busy time-out sleeps up to 100 ms a step, long after a short
// transaction ended; this waits in small steps for up to kBusyTimeoutMs of
// sleep in all.
int StoreBusyWait(void*, int count) {
  if (count >= kBusyShortSteps + kBusyTimeoutMs) return 0;
  const int us = count < kBusyShortSteps ? kBusyFirstStepUs << count : 1000;
  std::this_thread::sleep_for(std::chrono::microseconds(us));
  return 1;
}
// SQLite's memory statistics take one process-wide mutex on every
// allocation, on which every thread reading or writing a store in this
// process (a host's workers, an on-demand task's slots) would queue. They are
// turned off before SQLite starts (a no-op should it already run).
[[maybe_unused]] const int g_noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

constexpr int kFolderOwner = 0;
constexpr int kItemOwner = 1;

// The journal mode stays with the file; the sync level is each connection's.
const char* const kConnectionPragmas = "PRAGMA synchronous=NORMAL;";
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
    " key TEXT NOT NULL, class TEXT NOT NULL, server TEXT NOT NULL DEFAULT '', dir TEXT NOT NULL,"
    " UNIQUE(parent, key));"
    "CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, folder INTEGER NOT NULL, name TEXT NOT NULL,"
    " key TEXT NOT NULL, file TEXT NOT NULL, size INTEGER NOT NULL, UNIQUE(folder, key));"
    "CREATE TABLE IF NOT EXISTS props(owner INTEGER NOT NULL, id INTEGER NOT NULL, name TEXT NOT NULL,"
    " value TEXT, PRIMARY KEY(owner, id, name));";

}  // namespace

// A connection to one store's sidecar with its prepared statements. Reading
// an item opens its store (the query layer keeps no store between calls), and
// opening SQLite, reading its schema and preparing statements cost more than
// the read: a connection closed outside a transaction waits in this process
// for the next open of the same file.
struct MailStore::Connection {
  struct Cached {
    sqlite3_stmt* statement = nullptr;
    bool inUse = false;
  };
  sqlite3* db = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t owner = ::getpid();
  std::string name, tree;
  StoreKind kind = StoreKind::Mailbox;
  // Keyed by the address of the statement's text (every text is a literal).
  std::unordered_map<const char*, Cached> statements;

  ~Connection() {
    for (auto& entry : statements) sqlite3_finalize(entry.second.statement);
    sqlite3_close_v2(db);
  }
  // Outside a transaction with every statement reset: fit for another user.
  bool Idle() const {
    if (sqlite3_get_autocommit(db) == 0) return false;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr); st != nullptr; st = sqlite3_next_stmt(db, st))
      if (sqlite3_stmt_busy(st)) return false;
    return true;
  }
};

namespace {

// The idle connections, by the path of their file. A connection is taken
// again only while that path is still the file it opened (a store removed
// and made again is a new file) and only by the process that opened it.
class IdleConnections {
 public:
  static IdleConnections& Instance() {
    // Left to the end of the process: a store may close in a thread that
    // outlives static destruction; the atexit hook closes what is idle.
    static IdleConnections* const pool = [] {
      auto* p = new IdleConnections();
      std::atexit([] { Instance().CloseAll(); });
      return p;
    }();
    return *pool;
  }
  std::unique_ptr<MailStore::Connection> Take(const std::string& path, const struct stat& st) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_idle.find(path);
    if (it == m_idle.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      std::unique_ptr<MailStore::Connection> c = std::move(list.back());
      list.pop_back();
      if (c->device == st.st_dev && c->inode == st.st_ino && c->owner == ::getpid()) return c;
      Discard(std::move(c));
    }
    return nullptr;
  }
  void Give(const std::string& path, std::unique_ptr<MailStore::Connection> c) {
    if (c->owner != ::getpid() || !c->Idle()) return Discard(std::move(c));
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& list = m_idle[path];
    if (m_closed || list.size() >= kMaxIdlePerStore) return Discard(std::move(c));
    list.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxIdlePerStore = 64;
  // A connection made by another process (before a fork) is left alone: its
  // closing would touch that process's locks.
  static void Discard(std::unique_ptr<MailStore::Connection> c) {
    if (c->owner != ::getpid()) (void)c.release();
  }
  void CloseAll() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (auto& entry : m_idle)
      for (auto& c : entry.second) Discard(std::move(c));
    m_idle.clear();
  }
  std::mutex m_mutex;
  bool m_closed = false;
  std::unordered_map<std::string, std::vector<std::unique_ptr<MailStore::Connection>>> m_idle;
};

// A prepared statement of a connection, kept prepared with it and reset on
// scope exit (one in use twice at once is prepared again and finalized).
class Stmt {
 public:
  Stmt(MailStore::Connection& c, const char* sql) {
    MailStore::Connection::Cached& cached = c.statements[sql];
    if (cached.statement != nullptr && !cached.inUse) {
      m_cached = &cached;
      m_st = cached.statement;
      m_ok = true;
    } else if (cached.statement == nullptr) {
      m_ok = sqlite3_prepare_v3(c.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_st, nullptr) == SQLITE_OK;
      if (m_ok) {
        cached.statement = m_st;
        m_cached = &cached;
      }
    } else {
      m_ok = sqlite3_prepare_v2(c.db, sql, -1, &m_st, nullptr) == SQLITE_OK;
    }
    if (m_cached != nullptr) m_cached->inUse = true;
  }
  ~Stmt() {
    if (m_cached == nullptr) {
      sqlite3_finalize(m_st);
      return;
    }
    sqlite3_reset(m_st);
    sqlite3_clear_bindings(m_st);
    m_cached->inUse = false;
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return m_ok; }
  Stmt& Bind(int i, int64_t v) {
    m_ok = m_ok && sqlite3_bind_int64(m_st, i, v) == SQLITE_OK;
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    m_ok = m_ok && sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& Bind(int i, const std::optional<std::string>& v) {
    if (v) return Bind(i, *v);
    m_ok = m_ok && sqlite3_bind_null(m_st, i) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return m_ok ? sqlite3_step(m_st) : SQLITE_ERROR; }
  bool Run() { return Step() == SQLITE_DONE; }
  int64_t Int(int col) const { return sqlite3_column_int64(m_st, col); }
  bool IsNull(int col) const { return sqlite3_column_type(m_st, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(m_st, col);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p),
                                                      static_cast<size_t>(sqlite3_column_bytes(m_st, col)));
  }

 private:
  sqlite3_stmt* m_st = nullptr;
  MailStore::Connection::Cached* m_cached = nullptr;
  bool m_ok = false;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : m_db(db) {
    m_ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Transaction() {
    if (m_ok && !m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return m_ok; }
  bool Commit() {
    m_done = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return m_done;
  }

 private:
  sqlite3* m_db;
  bool m_ok = false;
  bool m_done = false;
};

std::string KeyOf(const std::string& name) { return plat::AsciiUpper(name); }

// A folder's directory name below its parent's.
std::string FolderDirName(const std::string& name) {
  std::string out = ".";
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

bool MakeMaildir(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(dir / sub, ec);
  return !ec;
}

}  // namespace

std::filesystem::path MailStore::Root() {
  std::filesystem::path root = plat::RootDir("exchange/stores");
  // Mail is the mailbox owners' own: only the store's account enters.
  std::error_code ec;
  std::filesystem::permissions(root, std::filesystem::perms::owner_all, ec);
  return root;
}

MailStore::~MailStore() {
  if (m_conn != nullptr) IdleConnections::Instance().Give((m_dir / "store.db").string(), std::move(m_conn));
}

HRESULT MailStore::OpenDb(const std::filesystem::path& dir, bool create) {
  const std::string path = (dir / "store.db").string();
  struct stat st {};
  std::unique_ptr<Connection> c;
  if (!create) {
    if (::stat(path.c_str(), &st) != 0) return STORE_E_NOT_FOUND;
    c = IdleConnections::Instance().Take(path, st);
  }
  if (c == nullptr) {
    // Set up whole before it is this store's, so only a working connection
    // is ever handed on.
    c = std::make_unique<Connection>();
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK) return E_FAIL;
    sqlite3_busy_handler(c->db, StoreBusyWait, nullptr);
    // The tables are made once, with the store; an open only sets up its
    // connection.
    if (create && sqlite3_exec(c->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return E_FAIL;
    if (sqlite3_exec(c->db, kConnectionPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) return E_FAIL;
    // The file this connection holds open: its identity cannot pass to
    // another file while the connection lives.
    if (::stat(path.c_str(), &st) != 0) return E_FAIL;
    c->device = st.st_dev;
    c->inode = st.st_ino;
  }
  m_conn = std::move(c);
  m_dir = dir;
  return S_OK;
}

HRESULT MailStore::Create(const std::string& name, StoreKind kind, std::unique_ptr<MailStore>& out,
                          const std::string& publicTree) {
  if (!IsValidStoreName(name) || (kind == StoreKind::Public && !IsValidStoreName(publicTree))) return E_INVALIDARG;
  std::filesystem::path dir = Root() / EncodeStoreName(name);
  std::error_code ec;
  if (!std::filesystem::create_directory(dir, ec)) return ec ? E_FAIL : STORE_E_EXISTS;
  std::unique_ptr<MailStore> s(new MailStore());
  HRESULT hr = s->OpenDb(dir, true);
  if (FAILED(hr)) return hr;
  s->m_name = name;
  s->m_kind = kind;
  s->m_publicTree = kind == StoreKind::Public ? publicTree : std::string();
  Stmt meta(*s->m_conn, "INSERT INTO meta(k, v) VALUES('name', ?1), ('kind', ?2), ('tree', ?3)");
  if (!meta.Bind(1, name).Bind(2, static_cast<int64_t>(kind)).Bind(3, s->m_publicTree).Run()) return E_FAIL;
  s->m_conn->name = name;
  s->m_conn->kind = kind;
  s->m_conn->tree = s->m_publicTree;
  std::filesystem::create_directories(dir / "tree", ec);
  if (kind == StoreKind::Public) {
    int64_t id = 0;
    std::filesystem::path root;
    hr = s->InsertFolder(0, "tree", publicTree, kFolderClass, "", id, root);
    if (FAILED(hr)) return hr;
  }
  out = std::move(s);
  return S_OK;
}

HRESULT MailStore::OpenDir(const std::filesystem::path& dir, std::unique_ptr<MailStore>& out) {
  std::unique_ptr<MailStore> s(new MailStore());
  HRESULT hr = s->OpenDb(dir, false);
  if (FAILED(hr)) return hr;
  // A store's name, kind and tree never change: read once per connection.
  Connection& c = *s->m_conn;
  if (c.name.empty()) {
    Stmt meta(c, "SELECT k, v FROM meta");
    while (meta.Step() == SQLITE_ROW) {
      std::string k = meta.Text(0);
      if (k == "name")
        c.name = meta.Text(1);
      else if (k == "kind")
        c.kind = meta.Text(1) == "2" ? StoreKind::Public : StoreKind::Mailbox;
      else if (k == "tree")
        c.tree = meta.Text(1);
    }
  }
  s->m_name = c.name;
  s->m_kind = c.kind;
  s->m_publicTree = c.tree;
  if (s->m_name.empty()) return E_FAIL;
  out = std::move(s);
  return S_OK;
}

HRESULT MailStore::Open(const std::string& name, std::unique_ptr<MailStore>& out) {
  if (!IsValidStoreName(name)) return E_INVALIDARG;
  return OpenDir(Root() / EncodeStoreName(name), out);
}

std::vector<std::pair<std::string, std::filesystem::path>> MailStore::StoreDirs() {
  std::vector<std::pair<std::string, std::filesystem::path>> dirs;
  std::error_code ec;
  // Directory names are encoded store names (see Create).
  for (const auto& entry : std::filesystem::directory_iterator(Root(), ec)) {
    std::string name;
    if (DecodeStoreName(entry.path().filename().string(), name)) dirs.emplace_back(std::move(name), entry.path());
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::vector<std::unique_ptr<MailStore>> MailStore::OpenAll() {
  std::vector<std::unique_ptr<MailStore>> stores;
  for (const auto& dir : StoreDirs()) {
    std::unique_ptr<MailStore> s;
    if (SUCCEEDED(OpenDir(dir.second, s))) stores.push_back(std::move(s));
  }
  return stores;
}

std::vector<std::string> MailStore::List() {
  std::vector<std::string> names;
  for (const auto& s : OpenAll()) names.push_back(s->m_name);
  return names;
}

HRESULT MailStore::OpenFor(const StoreUrl& url, std::unique_ptr<MailStore>& out) {
  // In name order, each store opened only until one holds what the URL
  // names: every item read looks its store up.
  // A store that could not be read makes the answer a failure, not "not
  // found".
  bool failed = false;
  for (const auto& dir : StoreDirs()) {
    std::unique_ptr<MailStore> s;
    if (FAILED(OpenDir(dir.second, s))) {
      failed = true;
      continue;
    }
    if (url.IsMailbox()) {
      if (s->m_kind != StoreKind::Mailbox || url.names.empty()) continue;
      Stmt q(*s->m_conn, "SELECT 1 FROM folders WHERE parent = 0 AND key = ?1");
      const int rc = q.Bind(1, KeyOf(url.names[0])).Step();
      failed = failed || (rc != SQLITE_ROW && rc != SQLITE_DONE);
      if (rc != SQLITE_ROW) continue;
    } else if (s->m_kind != StoreKind::Public || !plat::IEquals(s->m_publicTree, url.top)) {
      continue;
    }
    out = std::move(s);
    return S_OK;
  }
  return failed ? E_FAIL : STORE_E_NOT_FOUND;
}

HRESULT MailStore::InsertFolder(int64_t parent, const std::filesystem::path& parentDir, const std::string& name,
                                const char* contentClass, const std::string& server, int64_t& id,
                                std::filesystem::path& dir) {
  if (!IsValidStoreName(name)) return E_INVALIDARG;
  dir = parentDir / FolderDirName(name);
  Stmt clash(*m_conn, "SELECT 1 FROM items WHERE folder = ?1 AND key = ?2");
  if (clash.Bind(1, parent).Bind(2, KeyOf(name)).Step() == SQLITE_ROW) return STORE_E_EXISTS;
  Stmt ins(*m_conn, "INSERT INTO folders(parent, name, key, class, server, dir) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  int rc = ins.Bind(1, parent).Bind(2, name).Bind(3, KeyOf(name)).Bind(4, std::string(contentClass))
               .Bind(5, server).Bind(6, dir.string()).Step();
  if (rc == SQLITE_CONSTRAINT) return STORE_E_EXISTS;
  if (rc != SQLITE_DONE) return E_FAIL;
  id = sqlite3_last_insert_rowid(m_conn->db);
  if (!MakeMaildir(m_dir / dir)) return E_FAIL;
  if (m_kind == StoreKind::Public)
    return SetPropertyOf(kFolderOwner, id, kPublicFolderEmailProperty, std::nullopt);
  return S_OK;
}

HRESULT MailStore::CreateMailbox(const std::string& domain, const std::string& alias, const std::string& server,
                                 StoreObject* out) {
  if (m_kind != StoreKind::Mailbox || !IsValidStoreDomain(domain)) return E_INVALIDARG;
  Transaction tx(m_conn->db);
  if (!tx.ok()) return E_FAIL;
  int64_t box = 0;
  std::filesystem::path boxDir;
  HRESULT hr = InsertFolder(0, "tree", alias, kMailFolderClass, server, box, boxDir);
  if (FAILED(hr)) return hr;
  StoreUrl url;
  url.domain = domain;
  url.top = kMailboxTop;
  url.names = {alias};
  for (const SpecialFolder& special : kSpecialFolders) {
    int64_t id = 0;
    std::filesystem::path dir;
    hr = InsertFolder(box, boxDir, special.name, kMailFolderClass, "", id, dir);
    if (FAILED(hr)) return hr;
    hr = SetPropertyOf(kFolderOwner, box, special.property, url.Child(special.name).ToString());
    if (FAILED(hr)) return hr;
  }
  if (!tx.Commit()) return E_FAIL;
  return out != nullptr ? Find(url, *out) : S_OK;
}

HRESULT MailStore::CreateFolder(const StoreUrl& parentUrl, const std::string& name, StoreObject* out) {
  StoreObject parent;
  HRESULT hr = Find(parentUrl, parent);
  if (FAILED(hr)) return hr;
  if (!parent.isFolder) return E_INVALIDARG;
  size_t depth = parentUrl.names.size() + 1;
  if (depth > kMaxFolderDepth) return E_INVALIDARG;
  Stmt dirQ(*m_conn, "SELECT dir FROM folders WHERE id = ?1");
  if (dirQ.Bind(1, parent.id).Step() != SQLITE_ROW) return E_FAIL;
  std::filesystem::path parentDir = dirQ.Text(0);
  Transaction tx(m_conn->db);
  if (!tx.ok()) return E_FAIL;
  int64_t id = 0;
  std::filesystem::path dir;
  hr = InsertFolder(parent.id, parentDir, name,
                    m_kind == StoreKind::Public ? kFolderClass : kMailFolderClass, "", id, dir);
  if (FAILED(hr)) return hr;
  if (!tx.Commit()) return E_FAIL;
  return out != nullptr ? Find(parent.url.Child(name), *out) : S_OK;
}

HRESULT MailStore::AddItem(const StoreUrl& folderUrl, const std::string& name, std::string_view content,
                           StoreObject* out) {
  if (!IsValidStoreName(name)) return E_INVALIDARG;
  StoreObject folder;
  HRESULT hr = Find(folderUrl, folder);
  if (FAILED(hr)) return hr;
  if (!folder.isFolder) return E_INVALIDARG;
  Transaction tx(m_conn->db);
  if (!tx.ok()) return E_FAIL;
  Stmt clash(*m_conn, "SELECT 1 FROM folders WHERE parent = ?1 AND key = ?2");
  if (clash.Bind(1, folder.id).Bind(2, KeyOf(name)).Step() == SQLITE_ROW) return STORE_E_EXISTS;
  Stmt ins(*m_conn, "INSERT INTO items(folder, name, key, file, size) VALUES(?1, ?2, ?3, '', ?4)");
  int rc = ins.Bind(1, folder.id).Bind(2, name).Bind(3, KeyOf(name))
               .Bind(4, static_cast<int64_t>(content.size())).Step();
  if (rc == SQLITE_CONSTRAINT) return STORE_E_EXISTS;
  if (rc != SQLITE_DONE) return E_FAIL;
  int64_t id = sqlite3_last_insert_rowid(m_conn->db);
  std::string file = std::to_string(id) + ".eml";
  std::filesystem::path tmp = folder.path / "tmp" / file;
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!o) return E_FAIL;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, folder.path / "cur" / file, ec);
  if (ec) return E_FAIL;
  Stmt upd(*m_conn, "UPDATE items SET file = ?1 WHERE id = ?2");
  if (!upd.Bind(1, "cur/" + file).Bind(2, id).Run() ||
      FAILED(SetPropertyOf(kItemOwner, id, kLastModifiedProperty, StoreTimeNow())) || !tx.Commit()) {
    std::filesystem::remove(folder.path / "cur" / file, ec);
    return E_FAIL;
  }
  return out != nullptr ? Find(folder.url.Child(name), *out) : S_OK;
}

HRESULT MailStore::SetServer(const StoreUrl& url, const std::string& server) {
  StoreObject object;
  HRESULT hr = Find(url, object);
  if (FAILED(hr)) return hr;
  if (!object.isFolder) return E_INVALIDARG;
  Stmt upd(*m_conn, "UPDATE folders SET server = ?1 WHERE id = ?2");
  return upd.Bind(1, server).Bind(2, object.id).Run() ? S_OK : E_FAIL;
}

HRESULT MailStore::SetPlacement(const StoragePlacement& placement) {
  const std::pair<const char*, std::string> values[] = {{"group", placement.groupUrl},
                                                        {"groupName", placement.groupName},
                                                        {"url", placement.url},
                                                        {"status", std::to_string(placement.status)},
                                                        {"enabled", placement.enabled ? "1" : "0"},
                                                        {"treeUrl", placement.folderTreeUrl}};
  Transaction tx(m_conn->db);
  if (!tx.ok()) return E_FAIL;
  for (const auto& [key, value] : values) {
    Stmt put(*m_conn, "INSERT OR REPLACE INTO meta(k, v) VALUES(?1, ?2)");
    if (!put.Bind(1, std::string(key)).Bind(2, value).Run()) return E_FAIL;
  }
  return tx.Commit() ? S_OK : E_FAIL;
}

HRESULT MailStore::GetPlacement(StoragePlacement& placement) {
  placement = StoragePlacement();
  Stmt meta(*m_conn, "SELECT k, v FROM meta");
  if (!meta.ok()) return E_FAIL;
  while (meta.Step() == SQLITE_ROW) {
    std::string k = meta.Text(0);
    std::string v = meta.Text(1);
    if (k == "group")
      placement.groupUrl = v;
    else if (k == "groupName")
      placement.groupName = v;
    else if (k == "url")
      placement.url = v;
    else if (k == "status")
      placement.status = static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
    else if (k == "enabled")
      placement.enabled = v != "0";
    else if (k == "treeUrl")
      placement.folderTreeUrl = v;
  }
  return S_OK;
}

std::vector<PlacedStore> MailStore::ListPlaced() {
  std::vector<PlacedStore> out;
  for (const auto& s : OpenAll()) {
    PlacedStore placed;
    if (FAILED(s->GetPlacement(placed.placement))) continue;
    placed.name = s->m_name;
    placed.kind = s->m_kind;
    placed.publicTree = s->m_publicTree;
    out.push_back(std::move(placed));
  }
  return out;
}

HRESULT MailStore::SetPropertyOf(int owner, int64_t id, const std::string& name,
                                 const std::optional<std::string>& value) {
  if (name.empty()) return E_INVALIDARG;
  Stmt ins(*m_conn, "INSERT OR REPLACE INTO props(owner, id, name, value) VALUES(?1, ?2, ?3, ?4)");
  return ins.Bind(1, static_cast<int64_t>(owner)).Bind(2, id).Bind(3, name).Bind(4, value).Run() ? S_OK : E_FAIL;
}

HRESULT MailStore::SetProperty(const StoreUrl& url, const std::string& name, std::optional<std::string> value) {
  StoreObject object;
  HRESULT hr = Find(url, object);
  if (FAILED(hr)) return hr;
  return SetPropertyOf(object.isFolder ? kFolderOwner : kItemOwner, object.id, name, value);
}

HRESULT MailStore::RemoveProperty(const StoreUrl& url, const std::string& name) {
  StoreObject object;
  HRESULT hr = Find(url, object);
  if (FAILED(hr)) return hr;
  Stmt del(*m_conn, "DELETE FROM props WHERE owner = ?1 AND id = ?2 AND name = ?3");
  return del.Bind(1, static_cast<int64_t>(object.isFolder ? kFolderOwner : kItemOwner)).Bind(2, object.id)
                 .Bind(3, name).Run()
             ? S_OK
             : E_FAIL;
}

HRESULT MailStore::Find(const StoreUrl& url, StoreObject& out) {
  std::vector<std::string> names;
  StoreUrl canonical;
  canonical.domain = url.domain;
  if (url.IsMailbox()) {
    if (m_kind != StoreKind::Mailbox || url.names.empty()) return STORE_E_NOT_FOUND;
    names = url.names;
    canonical.top = kMailboxTop;
  } else {
    if (m_kind != StoreKind::Public || !plat::IEquals(url.top, m_publicTree)) return STORE_E_NOT_FOUND;
    names.push_back(url.top);
    names.insert(names.end(), url.names.begin(), url.names.end());
  }
  StoreObject found;
  int64_t parent = 0;
  std::string server;
  for (size_t i = 0; i < names.size(); ++i) {
    Stmt folder(*m_conn, "SELECT id, name, class, server, dir FROM folders WHERE parent = ?1 AND key = ?2");
    // Only an answer without a row means "not found"; a failed read is a
    // failure, never taken for a missing object.
    const int folderRc = folder.Bind(1, parent).Bind(2, KeyOf(names[i])).Step();
    if (folderRc != SQLITE_ROW && folderRc != SQLITE_DONE) return E_FAIL;
    if (folderRc == SQLITE_ROW) {
      parent = folder.Int(0);
      if (!folder.Text(3).empty()) server = folder.Text(3);
      found.id = parent;
      found.isFolder = true;
      found.name = folder.Text(1);
      found.contentClass = folder.Text(2);
      found.path = m_dir / folder.Text(4);
      if (canonical.top.empty()) canonical.top = found.name;
      else canonical.names.push_back(found.name);
      continue;
    }
    if (i == 0 || i + 1 != names.size()) return STORE_E_NOT_FOUND;
    Stmt item(*m_conn, "SELECT id, name, file, size FROM items WHERE folder = ?1 AND key = ?2");
    const int itemRc = item.Bind(1, parent).Bind(2, KeyOf(names[i])).Step();
    if (itemRc == SQLITE_DONE) return STORE_E_NOT_FOUND;
    if (itemRc != SQLITE_ROW) return E_FAIL;
    found.id = item.Int(0);
    found.isFolder = false;
    found.name = item.Text(1);
    found.contentClass = kMessageClass;
    found.path = found.path / item.Text(2);
    found.size = static_cast<uint64_t>(item.Int(3));
    canonical.names.push_back(found.name);
  }
  found.server = server;
  found.url = std::move(canonical);
  out = std::move(found);
  return S_OK;
}

HRESULT MailStore::Children(const StoreObject& folder, std::vector<StoreObject>& out) {
  out.clear();
  if (!folder.isFolder) return E_INVALIDARG;
  Stmt folders(*m_conn, "SELECT id, name, class, server, dir FROM folders WHERE parent = ?1 ORDER BY id");
  folders.Bind(1, folder.id);
  int rc;
  while ((rc = folders.Step()) == SQLITE_ROW) {
    StoreObject o;
    o.id = folders.Int(0);
    o.name = folders.Text(1);
    o.contentClass = folders.Text(2);
    o.server = folders.Text(3).empty() ? folder.server : folders.Text(3);
    o.path = m_dir / folders.Text(4);
    o.url = folder.url.Child(o.name);
    out.push_back(std::move(o));
  }
  if (rc != SQLITE_DONE) return E_FAIL;
  Stmt items(*m_conn, "SELECT id, name, file, size FROM items WHERE folder = ?1 ORDER BY id");
  items.Bind(1, folder.id);
  while ((rc = items.Step()) == SQLITE_ROW) {
    StoreObject o;
    o.id = items.Int(0);
    o.isFolder = false;
    o.name = items.Text(1);
    o.contentClass = kMessageClass;
    o.server = folder.server;
    o.path = folder.path / items.Text(2);
    o.size = static_cast<uint64_t>(items.Int(3));
    o.url = folder.url.Child(o.name);
    out.push_back(std::move(o));
  }
  return rc == SQLITE_DONE ? S_OK : E_FAIL;
}

HRESULT MailStore::GetProperties(const StoreObject& object, Properties& out) {
  out.clear();
  Stmt q(*m_conn, "SELECT name, value FROM props WHERE owner = ?1 AND id = ?2 ORDER BY name");
  q.Bind(1, static_cast<int64_t>(object.isFolder ? kFolderOwner : kItemOwner)).Bind(2, object.id);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW)
    out.emplace_back(q.Text(0), q.IsNull(1) ? std::nullopt : std::optional<std::string>(q.Text(1)));
  return rc == SQLITE_DONE ? S_OK : E_FAIL;
}

HRESULT MailStore::ReadItem(const StoreObject& item, std::string& content, size_t maxBytes) {
  if (item.isFolder) return E_INVALIDARG;
  // The file decides the size: a save renames a new file into place before
  // the sidecar learns its size.
  int fd = open(item.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return STORE_E_NOT_FOUND;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return E_FAIL;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return E_OUTOFMEMORY;
  }
  content.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = read(fd, content.data() + done, content.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return done == content.size() ? S_OK : E_FAIL;
}

HRESULT MailStore::ReplaceItem(const StoreObject& item, std::string_view content, const Properties& properties) {
  if (item.isFolder) return E_INVALIDARG;
  const std::filesystem::path dir = item.path.parent_path().parent_path();
  // A name no earlier version of the item had: <id>.<nanoseconds>.eml.
  const std::string file = std::to_string(item.id) + "." +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".eml";
  const std::filesystem::path tmp = dir / "tmp" / file;
  const std::filesystem::path cur = dir / "cur" / file;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return E_FAIL;
  bool written = true;
  for (size_t done = 0; done < content.size() && written;) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      written = false;
  }
  written = written && fsync(fd) == 0;
  written = close(fd) == 0 && written;
  std::error_code ec;
  if (!written) {
    std::filesystem::remove(tmp, ec);
    return E_FAIL;
  }
  Transaction tx(m_conn->db);
  if (!tx.ok()) {
    std::filesystem::remove(tmp, ec);
    return E_FAIL;
  }
  Stmt upd(*m_conn, "UPDATE items SET file = ?1, size = ?2 WHERE id = ?3");
  bool ok = upd.Bind(1, "cur/" + file).Bind(2, static_cast<int64_t>(content.size())).Bind(3, item.id).Run();
  // A replaced item is modified now, unless the caller sets the time.
  ok = ok && SUCCEEDED(SetPropertyOf(kItemOwner, item.id, kLastModifiedProperty, StoreTimeNow()));
  for (const auto& [name, value] : properties)
    ok = ok && SUCCEEDED(SetPropertyOf(kItemOwner, item.id, name, value));
  if (ok) {
    std::filesystem::rename(tmp, cur, ec);
    ok = !ec;
  }
  if (!ok || !tx.Commit()) {
    std::filesystem::remove(tmp, ec);
    std::filesystem::remove(cur, ec);
    return E_FAIL;
  }
  std::filesystem::remove(item.path, ec);
  return S_OK;
}

HRESULT MailStore::DeleteItem(const StoreObject& item) {
  if (item.isFolder) return E_INVALIDARG;
  Transaction tx(m_conn->db);
  if (!tx.ok()) return E_FAIL;
  Stmt del(*m_conn, "DELETE FROM items WHERE id = ?1");
  Stmt props(*m_conn, "DELETE FROM props WHERE owner = ?1 AND id = ?2");
  if (!del.Bind(1, item.id).Run() || !props.Bind(1, static_cast<int64_t>(kItemOwner)).Bind(2, item.id).Run() ||
      !tx.Commit())
    return E_FAIL;
  std::error_code ec;
  std::filesystem::remove(item.path, ec);
  return S_OK;
}

}  // namespace velmoran::exchange::store
