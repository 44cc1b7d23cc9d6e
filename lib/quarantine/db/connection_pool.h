#pragma once
// Named pools of database connections that the query objects (CDBQuery)
// borrow from.
//
// PoolRegistry maps a provider name (compared exactly) to a pool and keeps
// the default name; the quarantine database registers its four pools under
// their provider names, and since the provider part of a connection string
// is not looked at (platform/sqldb), pools with equal parameters reach the
// same data source. A pool has a fixed number of slots, opened lazily in
// index order; when every slot is busy the one with the fewest users (the
// lowest index among equals) is shared, one query at a time through the
// slot's lock. A slot given back with errors on its connection is opened
// anew at its next lend; while the last attempt to open failed, the pool's
// thread probes once a minute.
//
// Ownership: pools, connections and slots are reference-counted. A pool
// replaced by a registration with another connection string leaves the
// registry at once but lives until the last query that borrowed from it has
// given its slot back; reopening a slot replaces its connection while a
// query that shares the slot keeps the one it borrowed until it ends. Every
// statement has a command time-out (the registry value CommandTimeout, in
// seconds, of the quarantine manager's Parameters key; default
// kDefaultCommandTimeoutSeconds).
//
// Lock order: the registry lock (PoolRegistry::Lock) guards the map, the
// default name, every slot table and all lending and giving back; a query
// takes its slot's lock only after leaving the registry lock, and gives the
// slot back under the registry lock before leaving the slot's lock, so no
// thread waits for a slot's lock while holding the registry lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sync/safe_thread.h"
#include "foundation/sync/sync.h"
#include "platform/sqldb/sqldb.h"

namespace vlt {

constexpr uint32_t kDefaultCommandTimeoutSeconds = 30;
constexpr uint32_t kMaxCommandTimeoutSeconds = 3600;
constexpr const char* kCommandTimeoutValue = "CommandTimeout";
// The pool thread's probe period while opening fails.
constexpr uint32_t kReconnectPeriodMs = 60000;
constexpr uint32_t kReconnectStopMs = 3000;

struct ConnectionSlot {
  int32_t users = 0;      // queries that hold the slot
  bool opened = false;    // holds a connection that is not marked for reopening
  std::shared_ptr<plat::sqldb::Connection> connection;
  NvCriticalSection lock;  // held by the query using the connection
};

class ProviderSpecificPool {
 public:
  explicit ProviderSpecificPool(int32_t count);
  // Stops the probing thread (3000 ms), then drops the connections.
  ~ProviderSpecificPool();
  ProviderSpecificPool(const ProviderSpecificPool&) = delete;
  ProviderSpecificPool& operator=(const ProviderSpecificPool&) = delete;

  // Opens one new connection; throws CDBExceptionList with the reasons.
  std::shared_ptr<plat::sqldb::Connection> Open();
  // A slot for one query (registry lock held); its connection is the one
  // `*connection` receives. Throws CDBExceptionList when opening fails.
  ConnectionSlot* LendConnection(std::shared_ptr<plat::sqldb::Connection>* connection);
  // Gives a slot back (registry lock held); a connection that ended with
  // errors, or no longer works, has its slot opened anew at the next lend.
  void ReturnConnection(ConnectionSlot* slot, const plat::sqldb::Connection* used);

  const std::string& Name() const { return m_name; }
  const std::string& ConnectionString() const { return m_connectionString; }
  uint32_t CommandTimeoutMs() const { return m_commandTimeoutMs; }
  int32_t Failures() const;
  int32_t Count() const { return m_count; }
  ConnectionSlot& Slot(int32_t index) { return m_slots[static_cast<size_t>(index)]; }

  struct Probe;  // what the probing thread shares with the pool

 private:
  friend class PoolRegistry;
  void Configure(const std::string& name, const std::string& connectionString, const std::string& text, bool flag);

  int32_t m_count;
  std::unique_ptr<ConnectionSlot[]> m_slots;
  std::string m_name;
  std::string m_connectionString;
  std::string m_text;
  bool m_flag = false;
  uint32_t m_commandTimeoutMs;
  std::shared_ptr<Probe> m_probe;
  SafeThread m_reconnect;
};

class PoolRegistry {
 public:
  // The same name and connection string again keeps the pool; another
  // string replaces it. The first name registered becomes the default.
  static void RegisterProvider(const std::string& name, const std::string& connectionString, int32_t count,
                               const std::string& text, bool flag);
  static void SetDefaultProvider(const std::string& name);
  static std::string DefaultProvider();
  // Drops every pool (at process exit).
  static void DestroyAll();
  // The pool of that name, or null (registry lock held by the caller).
  static std::shared_ptr<ProviderSpecificPool> Find(const std::string& name);
  static NvCriticalSection& Lock();
};

// Reads the command time-out setting, in milliseconds.
uint32_t ReadCommandTimeoutMs();

namespace test {
// The state of a registered pool's slots, for tests.
struct SlotState {
  int32_t users;
  bool opened;
  const plat::sqldb::Connection* connection;
};
std::vector<SlotState> PoolSlots(const std::string& name);
int32_t PoolFailures(const std::string& name);
}  // namespace test

}  // namespace vlt
