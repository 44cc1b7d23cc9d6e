#include "standins/agent/daemon/agent_store.h"

#include <sqlite3.h>

#include "platform/bytes.h"

namespace nvma_daemon {

std::vector<uint8_t> OidKey(const nvpolicy::Oid& oid) {
  // Big-endian parts, so the keys sort in OID order.
  plat::ByteWriter k;
  for (uint32_t p : oid.parts) k.u32be(p);
  return k.take();
}

namespace {
nvpolicy::Oid OidFromKey(const void* p, int n) {
  nvpolicy::Oid oid;
  const auto* b = static_cast<const uint8_t*>(p);
  for (int i = 0; i + 3 < n; i += 4) oid.parts.push_back(plat::LoadU32be(b + i));
  return oid;
}

// Binds a blob; an empty one stays an empty blob, not NULL.
void BindBlob(sqlite3_stmt* s, int i, const std::vector<uint8_t>& b) {
  static const uint8_t empty = 0;
  sqlite3_bind_blob(s, i, b.empty() ? &empty : b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};
}  // namespace

AgentStore::~AgentStore() {
  for (sqlite3_stmt* s : {m_get, m_put, m_number, m_bump, m_next, m_count, m_addAlert, m_alerts}) sqlite3_finalize(s);
  if (m_db) sqlite3_close(m_db);
}

bool AgentStore::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool AgentStore::Open(const std::string& path, std::string& error) {
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    error = m_db ? sqlite3_errmsg(m_db) : "cannot open";
    return false;
  }
  sqlite3_busy_timeout(m_db, 5000);
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") ||
      !Exec("CREATE TABLE IF NOT EXISTS policy(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID") ||
      !Exec("CREATE TABLE IF NOT EXISTS changes(key BLOB PRIMARY KEY, number INTEGER NOT NULL) WITHOUT ROWID") ||
      !Exec("CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL,"
            " record BLOB NOT NULL)")) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  struct {
    sqlite3_stmt** s;
    const char* sql;
  } stmts[] = {
      {&m_get, "SELECT value FROM policy WHERE key = ?1"},
      {&m_put, "INSERT OR REPLACE INTO policy(key, value) VALUES(?1, ?2)"},
      {&m_number, "SELECT number FROM changes WHERE key = ?1"},
      {&m_bump, "INSERT INTO changes(key, number) VALUES(?1, 1)"
                " ON CONFLICT(key) DO UPDATE SET number = number + 1"},
      {&m_next, "SELECT key FROM policy WHERE key > ?1 ORDER BY key LIMIT 1"},
      {&m_count, "SELECT count(*) FROM policy"},
      {&m_addAlert, "INSERT INTO alerts(time, record) VALUES(?1, ?2)"},
      {&m_alerts, "SELECT id, time, record FROM alerts WHERE id > ?1 ORDER BY id LIMIT ?2"},
  };
  for (auto& st : stmts) {
    if (sqlite3_prepare_v2(m_db, st.sql, -1, st.s, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(m_db);
      return false;
    }
  }
  return true;
}

uint64_t AgentStore::ChangeNumberLocked(const std::vector<uint8_t>& key) {
  Reset r{m_number};
  BindBlob(m_number, 1, key);
  if (sqlite3_step(m_number) != SQLITE_ROW) return 0;
  return static_cast<uint64_t>(sqlite3_column_int64(m_number, 0));
}

std::optional<nvpolicy::Value> AgentStore::Get(const nvpolicy::Oid& oid, uint64_t* changeNumber) {
  std::lock_guard<std::mutex> g(m_lock);
  Reset r{m_get};
  auto key = OidKey(oid);
  if (changeNumber) *changeNumber = ChangeNumberLocked(key);
  BindBlob(m_get, 1, key);
  if (sqlite3_step(m_get) != SQLITE_ROW) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_get, 0));
  int n = sqlite3_column_bytes(m_get, 0);
  nvma_wire::Reader rd(p, static_cast<size_t>(n));
  nvpolicy::Value v;
  if (!nvpolicy::DecodeValue(rd, v)) return std::nullopt;
  return v;
}

AgentStore::SetResult AgentStore::Set(const std::vector<nvpolicy::SetEntry>& entries) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!Exec("BEGIN IMMEDIATE")) return SetResult::Failed;
  for (const auto& e : entries) {
    auto key = OidKey(e.oid);
    if (e.readAt && *e.readAt != ChangeNumberLocked(key)) {
      Exec("ROLLBACK");
      return SetResult::Changed;
    }
    auto value = nvpolicy::EncodeValue(e.value);
    Reset r{m_put};
    BindBlob(m_put, 1, key);
    BindBlob(m_put, 2, value);
    Reset b{m_bump};
    BindBlob(m_bump, 1, key);
    if (sqlite3_step(m_put) != SQLITE_DONE || sqlite3_step(m_bump) != SQLITE_DONE) {
      Exec("ROLLBACK");
      return SetResult::Failed;
    }
  }
  if (!Exec("COMMIT")) {
    Exec("ROLLBACK");
    return SetResult::Failed;
  }
  return SetResult::Stored;
}

std::optional<nvpolicy::Oid> AgentStore::Next(const nvpolicy::Oid& oid) {
  std::lock_guard<std::mutex> g(m_lock);
  Reset r{m_next};
  auto key = OidKey(oid);
  BindBlob(m_next, 1, key);
  if (sqlite3_step(m_next) != SQLITE_ROW) return std::nullopt;
  return OidFromKey(sqlite3_column_blob(m_next, 0), sqlite3_column_bytes(m_next, 0));
}

uint32_t AgentStore::Count() {
  std::lock_guard<std::mutex> g(m_lock);
  Reset r{m_count};
  if (sqlite3_step(m_count) != SQLITE_ROW) return 0;
  return static_cast<uint32_t>(sqlite3_column_int64(m_count, 0));
}

bool AgentStore::AddAlert(int64_t timeMs, const std::vector<uint8_t>& record, int64_t* id) {
  std::lock_guard<std::mutex> g(m_lock);
  Reset r{m_addAlert};
  sqlite3_bind_int64(m_addAlert, 1, timeMs);
  BindBlob(m_addAlert, 2, record);
  if (sqlite3_step(m_addAlert) != SQLITE_DONE) return false;
  if (id) *id = sqlite3_last_insert_rowid(m_db);
  return true;
}

std::vector<StoredAlert> AgentStore::AlertsAfter(int64_t id, uint32_t limit) {
  std::lock_guard<std::mutex> g(m_lock);
  Reset r{m_alerts};
  sqlite3_bind_int64(m_alerts, 1, id);
  sqlite3_bind_int64(m_alerts, 2, limit);
  std::vector<StoredAlert> out;
  while (sqlite3_step(m_alerts) == SQLITE_ROW) {
    StoredAlert a;
    a.id = sqlite3_column_int64(m_alerts, 0);
    a.timeMs = sqlite3_column_int64(m_alerts, 1);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(m_alerts, 2));
    a.record.assign(p, p + sqlite3_column_bytes(m_alerts, 2));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace nvma_daemon
