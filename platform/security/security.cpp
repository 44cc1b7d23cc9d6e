#include "platform/security/security.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <strings.h>
#include <variant>
#include <string>

#include "platform/paths.h"

namespace plat::sec {

namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int kVerifierIterations = 20000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS accounts(name TEXT PRIMARY KEY COLLATE NOCASE, rid INTEGER NOT NULL, "
    "verifier TEXT NOT NULL, flags INTEGER NOT NULL, comment TEXT NOT NULL, profile TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS rights(sid TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL COLLATE NOCASE, "
    "PRIMARY KEY(sid, name))",
    "CREATE TABLE IF NOT EXISTS aces(kind INTEGER NOT NULL, object TEXT NOT NULL, seq INTEGER NOT NULL, "
    "type INTEGER NOT NULL, sid TEXT NOT NULL COLLATE NOCASE, mask INTEGER NOT NULL, flags INTEGER NOT NULL, "
    "PRIMARY KEY(kind, object, seq))",
    "CREATE TABLE IF NOT EXISTS protected_lists(kind INTEGER NOT NULL, object TEXT NOT NULL, "
    "PRIMARY KEY(kind, object))",
    "CREATE TABLE IF NOT EXISTS service_passwords(name TEXT PRIMARY KEY COLLATE NOCASE, verifier TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS shares(name TEXT PRIMARY KEY COLLATE NOCASE, path TEXT NOT NULL, "
    "remark TEXT NOT NULL, max_uses INTEGER NOT NULL)",
};

bool Private(const struct stat& st, bool folder) {
  return (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// One connection for one call, closed by its destructor.
class Db {
 public:
  Db() {
    if (!plat::CreateMachineRoot()) return;
    auto dir = plat::MachineRoot() / "security";
    std::string file = (dir / "security.db").string();
    if (mkdir(dir.c_str(), kSecurityFolderMode) != 0 && errno != EEXIST) return;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !Private(st, true)) return;
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kSecurityFileMode);
    if (fd < 0) return;
    bool ok = fstat(fd, &st) == 0 && Private(st, false);
    close(fd);
    if (!ok) return;
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    if (!Exec("BEGIN IMMEDIATE")) return;
    for (const char* sql : kSchema)
      if (!Exec(sql)) return;
    m_ok = true;
  }
  ~Db() {
    if (m_db == nullptr) return;
    if (m_ok) Exec(m_commit ? "COMMIT" : "ROLLBACK");
    sqlite3_close(m_db);
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool ok() const { return m_ok; }
  void Commit() { m_commit = true; }
  bool Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // Runs a statement with text and integer arguments; `row` sees each
  // result row. SQLITE_DONE on success.
  using Arg = std::variant<std::string_view, int64_t>;
  int Run(const char* sql, std::initializer_list<Arg> args, const std::function<void(sqlite3_stmt*)>& row = {}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &st, nullptr) != SQLITE_OK) return SQLITE_ERROR;
    int i = 1;
    for (const auto& a : args) {
      if (const auto* s = std::get_if<std::string_view>(&a))
        sqlite3_bind_text(st, i++, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_int64(st, i++, std::get<int64_t>(a));
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
      if (row) row(st);
    sqlite3_finalize(st);
    return rc;
  }
  int Changes() { return sqlite3_changes(m_db); }

 private:
  sqlite3* m_db = nullptr;
  bool m_ok = false;
  bool m_commit = false;
};

std::string Column(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Verifier(std::string_view password, const std::string& saltHex) {
  unsigned char hash[kHashBytes];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(saltHex.data()), static_cast<int>(saltHex.size()),
                        kVerifierIterations, EVP_sha256(), sizeof hash, hash) != 1)
    return std::string();
  return "pbkdf2-sha256$" + std::to_string(kVerifierIterations) + "$" + saltHex + "$" + Hex(hash, sizeof hash);
}

std::string NewVerifier(std::string_view password) {
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) return std::string();
  return Verifier(password, Hex(salt, sizeof salt));
}

// Whether `password` gives the stored verifier
// (pbkdf2-sha256$<iterations>$<salt>$<hash>).
bool Matches(const std::string& stored, std::string_view password) {
  size_t a = stored.find('$'), b = stored.find('$', a + 1), c = stored.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  return Verifier(password, stored.substr(b + 1, c - b - 1)) == stored;
}

bool TooLong(std::string_view name, size_t max = kMaxNameChars) { return name.empty() || name.size() > max; }

// The machine part of the account identifiers: fixed per store, made with
// its first account.
std::string AccountSid(Db& db, int64_t rid) {
  int64_t machine = 0;
  db.Run("SELECT value FROM meta WHERE name='machine'", {}, [&](sqlite3_stmt* st) { machine = sqlite3_column_int64(st, 0); });
  if (machine == 0) {
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    machine = (r & 0x7FFFFFFF) | 1;
    db.Run("INSERT OR REPLACE INTO meta(name, value) VALUES('machine', ?)", {machine});
  }
  return "S-1-5-21-" + std::to_string(machine) + "-" + std::to_string(rid);
}

}  // namespace

std::string WellKnownSid(DWORD rid) {
  if (rid == SECURITY_LOCAL_SYSTEM_RID) return "S-1-5-18";
  if (rid == SECURITY_WORLD_RID) return "S-1-1-0";
  return "S-1-5-32-" + std::to_string(rid);
}

LONG AddAccount(const Account& account, std::string_view password) {
  if (TooLong(account.name) || account.comment.size() > kMaxTextChars || account.profileFolder.size() > kMaxTextChars)
    return ERROR_INVALID_PARAMETER;
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  bool exists = false;
  db.Run("SELECT 1 FROM accounts WHERE name=?", {account.name}, [&](sqlite3_stmt*) { exists = true; });
  if (exists) return NERR_UserExists;
  int64_t rid = kFirstAccountRid;
  db.Run("SELECT value FROM meta WHERE name='next_rid'", {}, [&](sqlite3_stmt* st) { rid = sqlite3_column_int64(st, 0); });
  std::string verifier = NewVerifier(password);
  if (verifier.empty()) return ERROR_NOT_ENOUGH_MEMORY;
  if (db.Run("INSERT INTO accounts(name, rid, verifier, flags, comment, profile) VALUES(?,?,?,?,?,?)",
             {account.name, rid, verifier, static_cast<int64_t>(account.flags), account.comment,
              account.profileFolder}) != SQLITE_DONE ||
      db.Run("INSERT OR REPLACE INTO meta(name, value) VALUES('next_rid', ?)", {rid + 1}) != SQLITE_DONE)
    return ERROR_CANTWRITE;
  AccountSid(db, rid);
  db.Commit();
  return ERROR_SUCCESS;
}

LONG DeleteAccount(std::string_view name) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  if (db.Run("DELETE FROM accounts WHERE name=?", {name}) != SQLITE_DONE) return ERROR_CANTWRITE;
  if (db.Changes() == 0) return NERR_UserNotFound;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG GetAccount(std::string_view name, Account& out) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  bool found = false;
  int64_t rid = 0;
  db.Run("SELECT name, rid, flags, comment, profile FROM accounts WHERE name=?", {name}, [&](sqlite3_stmt* st) {
    found = true;
    out.name = Column(st, 0);
    rid = sqlite3_column_int64(st, 1);
    out.flags = static_cast<DWORD>(sqlite3_column_int64(st, 2));
    out.comment = Column(st, 3);
    out.profileFolder = Column(st, 4);
  });
  if (!found) return NERR_UserNotFound;
  out.sid = AccountSid(db, rid);
  db.Commit();
  return ERROR_SUCCESS;
}

LONG SetAccountPassword(std::string_view name, std::string_view password) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  std::string verifier = NewVerifier(password);
  if (verifier.empty()) return ERROR_NOT_ENOUGH_MEMORY;
  if (db.Run("UPDATE accounts SET verifier=? WHERE name=?", {verifier, name}) != SQLITE_DONE) return ERROR_CANTWRITE;
  if (db.Changes() == 0) return NERR_UserNotFound;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG CheckAccountPassword(std::string_view name, std::string_view password) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  std::string stored;
  db.Run("SELECT verifier FROM accounts WHERE name=?", {name}, [&](sqlite3_stmt* st) { stored = Column(st, 0); });
  if (stored.empty()) return NERR_UserNotFound;
  return Matches(stored, password) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG ListAccounts(std::vector<Account>& out) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  out.clear();
  std::vector<int64_t> rids;
  db.Run("SELECT name, rid, flags, comment, profile FROM accounts ORDER BY rid", {}, [&](sqlite3_stmt* st) {
    Account a;
    a.name = Column(st, 0);
    rids.push_back(sqlite3_column_int64(st, 1));
    a.flags = static_cast<DWORD>(sqlite3_column_int64(st, 2));
    a.comment = Column(st, 3);
    a.profileFolder = Column(st, 4);
    out.push_back(a);
  });
  for (size_t i = 0; i < out.size(); ++i) out[i].sid = AccountSid(db, rids[i]);
  db.Commit();
  return ERROR_SUCCESS;
}

LONG LookupAccountName(std::string_view name, std::string& sid) {
  struct Known {
    const char* name;
    DWORD rid;
  };
  static const Known kKnown[] = {{"SYSTEM", SECURITY_LOCAL_SYSTEM_RID},
                                 {"LocalSystem", SECURITY_LOCAL_SYSTEM_RID},
                                 {"Everyone", SECURITY_WORLD_RID},
                                 {"Administrators", DOMAIN_ALIAS_RID_ADMINS},
                                 {"Users", DOMAIN_ALIAS_RID_USERS},
                                 {"Guests", DOMAIN_ALIAS_RID_GUESTS},
                                 {"Power Users", DOMAIN_ALIAS_RID_POWER_USERS}};
  for (const auto& k : kKnown) {
    if (strcasecmp(k.name, std::string(name).c_str()) == 0) {
      sid = WellKnownSid(k.rid);
      return ERROR_SUCCESS;
    }
  }
  Account a;
  LONG rc = GetAccount(name, a);
  if (rc == NERR_UserNotFound) return ERROR_NONE_MAPPED;
  if (rc == ERROR_SUCCESS) sid = a.sid;
  return rc;
}

LONG AddAccountRight(std::string_view sid, std::string_view right) {
  if (TooLong(sid) || TooLong(right)) return ERROR_INVALID_PARAMETER;
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  if (db.Run("INSERT OR IGNORE INTO rights(sid, name) VALUES(?,?)", {sid, right}) != SQLITE_DONE) return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG RemoveAccountRight(std::string_view sid, std::string_view right) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  if (db.Run("DELETE FROM rights WHERE sid=? AND name=?", {sid, right}) != SQLITE_DONE) return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG ListAccountRights(std::string_view sid, std::vector<std::string>& out) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  out.clear();
  db.Run("SELECT name FROM rights WHERE sid=? ORDER BY name", {sid}, [&](sqlite3_stmt* st) { out.push_back(Column(st, 0)); });
  return ERROR_SUCCESS;
}

namespace {

void ReadList(Db& db, ObjectKind kind, std::string_view object, std::vector<AccessEntry>& out) {
  out.clear();
  db.Run("SELECT sid, mask, flags, type FROM aces WHERE kind=? AND object=? ORDER BY seq",
         {static_cast<int64_t>(kind), object}, [&](sqlite3_stmt* st) {
           out.push_back(AccessEntry{Column(st, 0), static_cast<DWORD>(sqlite3_column_int64(st, 1)),
                                     static_cast<DWORD>(sqlite3_column_int64(st, 2)),
                                     static_cast<DWORD>(sqlite3_column_int64(st, 3))});
         });
}

bool WriteList(Db& db, ObjectKind kind, std::string_view object, const std::vector<AccessEntry>& list) {
  const int64_t k = static_cast<int64_t>(kind);
  if (db.Run("DELETE FROM aces WHERE kind=? AND object=?", {k, object}) != SQLITE_DONE) return false;
  int64_t seq = 0;
  for (const auto& e : list) {
    if (db.Run("INSERT INTO aces(kind, object, seq, type, sid, mask, flags) VALUES(?,?,?,?,?,?,?)",
               {k, object, seq++, static_cast<int64_t>(e.type), e.sid, static_cast<int64_t>(e.mask),
                static_cast<int64_t>(e.flags)}) != SQLITE_DONE)
      return false;
  }
  return true;
}

bool BadEntries(std::string_view object, const std::vector<AccessEntry>& list) {
  if (TooLong(object, kMaxTextChars) || list.size() > kMaxAccessEntries) return true;
  for (const auto& e : list)
    if (TooLong(e.sid)) return true;
  return false;
}

}  // namespace

LONG SetAccessEntry(ObjectKind kind, std::string_view object, const AccessEntry& entry) {
  if (BadEntries(object, {entry})) return ERROR_INVALID_PARAMETER;
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  std::vector<AccessEntry> list, next;
  ReadList(db, kind, object, list);
  bool placed = false;
  for (const auto& e : list) {
    if (strcasecmp(e.sid.c_str(), entry.sid.c_str()) != 0) {
      next.push_back(e);
    } else if (!placed) {
      next.push_back(entry);
      placed = true;
    }
  }
  if (!placed) next.push_back(entry);
  if (BadEntries(object, next)) return ERROR_INVALID_PARAMETER;
  if (!WriteList(db, kind, object, next)) return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG RemoveAccessEntry(ObjectKind kind, std::string_view object, std::string_view sid) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  if (db.Run("DELETE FROM aces WHERE kind=? AND object=? AND sid=?", {static_cast<int64_t>(kind), object, sid}) !=
      SQLITE_DONE)
    return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG GetAccessList(ObjectKind kind, std::string_view object, std::vector<AccessEntry>& out, bool* isProtected) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  ReadList(db, kind, object, out);
  if (isProtected != nullptr) {
    *isProtected = false;
    db.Run("SELECT 1 FROM protected_lists WHERE kind=? AND object=?", {static_cast<int64_t>(kind), object},
           [&](sqlite3_stmt*) { *isProtected = true; });
  }
  return ERROR_SUCCESS;
}

LONG SetAccessList(ObjectKind kind, std::string_view object, const std::vector<AccessEntry>& entries,
                   bool isProtected) {
  if (BadEntries(object, entries)) return ERROR_INVALID_PARAMETER;
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  const int64_t k = static_cast<int64_t>(kind);
  if (!WriteList(db, kind, object, entries) ||
      db.Run(isProtected ? "INSERT OR IGNORE INTO protected_lists(kind, object) VALUES(?,?)"
                         : "DELETE FROM protected_lists WHERE kind=? AND object=?",
             {k, object}) != SQLITE_DONE)
    return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG DeleteAccessList(ObjectKind kind, std::string_view object) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  const int64_t k = static_cast<int64_t>(kind);
  if (db.Run("DELETE FROM aces WHERE kind=? AND object=?", {k, object}) != SQLITE_DONE ||
      db.Run("DELETE FROM protected_lists WHERE kind=? AND object=?", {k, object}) != SQLITE_DONE)
    return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG SetServicePassword(std::string_view service, std::string_view password) {
  if (TooLong(service)) return ERROR_INVALID_PARAMETER;
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  if (password.empty()) {
    if (db.Run("DELETE FROM service_passwords WHERE name=?", {service}) != SQLITE_DONE) return ERROR_CANTWRITE;
  } else {
    std::string verifier = NewVerifier(password);
    if (verifier.empty()) return ERROR_NOT_ENOUGH_MEMORY;
    if (db.Run("INSERT OR REPLACE INTO service_passwords(name, verifier) VALUES(?,?)", {service, verifier}) !=
        SQLITE_DONE)
      return ERROR_CANTWRITE;
  }
  db.Commit();
  return ERROR_SUCCESS;
}

LONG CheckServicePassword(std::string_view service, std::string_view password) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  std::string stored;
  db.Run("SELECT verifier FROM service_passwords WHERE name=?", {service},
         [&](sqlite3_stmt* st) { stored = Column(st, 0); });
  return !stored.empty() && Matches(stored, password) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG AddShare(const Share& share) {
  if (TooLong(share.name) || TooLong(share.path, kMaxTextChars) || share.remark.size() > kMaxTextChars)
    return ERROR_INVALID_PARAMETER;
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  bool exists = false;
  db.Run("SELECT 1 FROM shares WHERE name=?", {share.name}, [&](sqlite3_stmt*) { exists = true; });
  if (exists) return NERR_DuplicateShare;
  if (db.Run("INSERT INTO shares(name, path, remark, max_uses) VALUES(?,?,?,?)",
             {share.name, share.path, share.remark, static_cast<int64_t>(share.maxUses)}) != SQLITE_DONE)
    return ERROR_CANTWRITE;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG DeleteShare(std::string_view name) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  if (db.Run("DELETE FROM shares WHERE name=?", {name}) != SQLITE_DONE) return ERROR_CANTWRITE;
  if (db.Changes() == 0) return NERR_NetNameNotFound;
  db.Commit();
  return ERROR_SUCCESS;
}

LONG GetShare(std::string_view name, Share& out) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  bool found = false;
  db.Run("SELECT name, path, remark, max_uses FROM shares WHERE name=?", {name}, [&](sqlite3_stmt* st) {
    found = true;
    out = Share{Column(st, 0), Column(st, 1), Column(st, 2), static_cast<DWORD>(sqlite3_column_int64(st, 3))};
  });
  return found ? ERROR_SUCCESS : NERR_NetNameNotFound;
}

LONG ListShares(std::vector<Share>& out) {
  Db db;
  if (!db.ok()) return ERROR_CANTREAD;
  out.clear();
  db.Run("SELECT name, path, remark, max_uses FROM shares ORDER BY name", {}, [&](sqlite3_stmt* st) {
    out.push_back(Share{Column(st, 0), Column(st, 1), Column(st, 2), static_cast<DWORD>(sqlite3_column_int64(st, 3))});
  });
  return ERROR_SUCCESS;
}

std::string DescribeAll() {
  Db db;
  if (!db.ok()) return "(security store unreadable)\n";
  std::string out;
  db.Run("SELECT name, rid, flags, comment, profile FROM accounts ORDER BY name", {}, [&](sqlite3_stmt* st) {
    out += "account " + Column(st, 0) + " rid=" + Column(st, 1) + " flags=" + Column(st, 2) + " comment=" +
           Column(st, 3) + " profile=" + Column(st, 4) + " password=(set)\n";
  });
  db.Run("SELECT sid, name FROM rights ORDER BY sid, name", {},
         [&](sqlite3_stmt* st) { out += "right " + Column(st, 0) + " " + Column(st, 1) + "\n"; });
  db.Run("SELECT kind, object, type, sid, mask, flags FROM aces ORDER BY kind, object, seq", {},
         [&](sqlite3_stmt* st) {
           out += "ace " + Column(st, 0) + " " + Column(st, 1) + " " +
                  (sqlite3_column_int64(st, 2) == ACCESS_DENIED_ACE_TYPE ? "deny " : "") + Column(st, 3) +
                  " mask=" + Column(st, 4) + " flags=" + Column(st, 5) + "\n";
         });
  db.Run("SELECT kind, object FROM protected_lists ORDER BY kind, object", {},
         [&](sqlite3_stmt* st) { out += "protected " + Column(st, 0) + " " + Column(st, 1) + "\n"; });
  db.Run("SELECT name FROM service_passwords ORDER BY name", {},
         [&](sqlite3_stmt* st) { out += "service-password " + Column(st, 0) + " (set)\n"; });
  db.Run("SELECT name, path, remark, max_uses FROM shares ORDER BY name", {}, [&](sqlite3_stmt* st) {
    out += "share " + Column(st, 0) + " " + Column(st, 1) + " remark=" + Column(st, 2) + " max=" + Column(st, 3) + "\n";
  });
  return out;
}

}  // namespace plat::sec
