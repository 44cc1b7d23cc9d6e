#pragma once
// The agent's durable state: policy variables and kept alerts in one SQLite
// file below the machine root (WAL journal, synchronous FULL: a write that
// was answered survives a crash of the agent). Each stored variable has a
// change number, 0 before its first store and one more with every store; a
// table stored with the number it was read at is refused when that is no
// longer its number (the check and the store are one transaction).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/agent/policy_data.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nvma_daemon {

struct StoredAlert {
  int64_t id = 0;
  int64_t timeMs = 0;  // wall clock, ms since 1970
  std::vector<uint8_t> record;  // the wire record as received
};

class AgentStore {
 public:
  AgentStore() = default;
  ~AgentStore();
  AgentStore(const AgentStore&) = delete;
  AgentStore& operator=(const AgentStore&) = delete;

  bool Open(const std::string& path, std::string& error);

  // The stored value, or nothing for an unknown OID; `changeNumber` (when
  // given) receives its change number.
  std::optional<nvpolicy::Value> Get(const nvpolicy::Oid& oid, uint64_t* changeNumber = nullptr);
  enum class SetResult { Stored, Failed, Changed };
  // Stores all entries in one transaction; Changed (and nothing stored) when
  // an entry's `readAt` is not its variable's change number.
  SetResult Set(const std::vector<nvpolicy::SetEntry>& entries);
  // The first stored OID after `oid` in OID order.
  std::optional<nvpolicy::Oid> Next(const nvpolicy::Oid& oid);
  uint32_t Count();

  bool AddAlert(int64_t timeMs, const std::vector<uint8_t>& record, int64_t* id);
  std::vector<StoredAlert> AlertsAfter(int64_t id, uint32_t limit);

 private:
  bool Exec(const char* sql);
  uint64_t ChangeNumberLocked(const std::vector<uint8_t>& key);
  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_get = nullptr;
  sqlite3_stmt* m_put = nullptr;
  sqlite3_stmt* m_number = nullptr;
  sqlite3_stmt* m_bump = nullptr;
  sqlite3_stmt* m_next = nullptr;
  sqlite3_stmt* m_count = nullptr;
  sqlite3_stmt* m_addAlert = nullptr;
  sqlite3_stmt* m_alerts = nullptr;
  std::mutex m_lock;
};

// Sort key of an OID: its parts big-endian, so byte order is OID order.
std::vector<uint8_t> OidKey(const nvpolicy::Oid& oid);

}  // namespace nvma_daemon
