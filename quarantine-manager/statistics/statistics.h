#pragma once
// CStatistics of the quarantine manager: the number of quarantined items and
// their total size, overall and for each of the eight quarantine reasons,
// written to the agent's statistics variables by a handler thread every
// 16 s and read back at start-up (lib/quarantine/common/vlt_oids.h):
//   oid::kQuarantinedItems  the number of items (the sum over reasons)
//   oid::kQuarantineSize    the size in megabytes (the sum of the reasons'
//                           rounded sizes; 1 MB = 1048576 bytes)
//   oid::kQuarantineStatisticsByCategoryTable
//                           one row per reason: code, items, megabytes
// On a first run none of them exists yet: the previous values read as 0
// without an error, and the first flush makes the table.
//
// One object per process (g_statistics), made without an agent session.
// Every changer, readPrevious, flush_rt_statistics and the setters hold the
// object's lock (re-entrant); the handler also holds it around each flush.
// The handler is the program kit's periodic flusher: the stop and the
// destructor wait for it. Waits run on the platform clock.
#include <array>
#include <cstdint>
#include <functional>

#include "foundation/agent/nvma_connection.h"
#include "foundation/program/periodic_flusher.h"
#include "foundation/sync/sync.h"
#include "lib/quarantine/interface/quarantine_manager.h"

namespace vlt {

class CStatistics {
 public:
  // Receives (OID, policy error) of a failed read or write (not of a read
  // of a variable that does not exist yet).
  using ErrorCallback = std::function<void(const char* oid, int32_t error)>;
  // Modes of the changers: subtract (floored at 0), add; any other stores.
  static constexpr int32_t kSubtract = 0;
  static constexpr int32_t kAdd = 2;
  static constexpr uint32_t kHandlerPeriodMs = 16000;
  // Reason codes in the order of the records and the table's rows.
  static constexpr std::array<uint32_t, 8> kCategoryOrder = {ScanFailure,   Infected,   Disallowed, Grayware,
                                                             BannedContent, Suspicious, Spam,       Unsafe};

  struct Category {
    uint32_t uCategoryNumItems = 0;
    double uCategoryTotalSize = 0;  // bytes
  };

  explicit CStatistics(NvmaConnection* session);
  ~CStatistics();
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;

  void setSession(NvmaConnection* session);
  void setErrorCallback(ErrorCallback callback);

  void changeTotalNumItems(uint32_t value, int32_t mode);
  void changeTotalSize(uint64_t bytes, int32_t mode);
  // Changes of one reason's record; an unknown reason changes nothing.
  void changeCategoryNumItems(uint32_t reason, uint32_t value, int32_t mode);
  void changeCategorySize(uint32_t reason, uint64_t bytes, int32_t mode);

  uint32_t getTotalNumItems();
  uint64_t getTotalSize();
  Category getCategory(uint32_t reason);

  // Reads the previous values; false without a session.
  bool readPrevious();
  // Writes the table and the two sums (nothing without a session).
  void flush_rt_statistics();
  // Starts the handler thread (a running one is stopped and started again:
  // a flush at once, then every 16 s); false when it cannot start.
  bool runHandler();
  // Stops the handler: wakes it and waits for it to end.
  void stopHandler();
  // 1 with a session, -1 without; resets nothing.
  int resetVariablesToBeReset();

 private:
  HNVMAMODULE handle() const { return m_session ? m_session->session() : nullptr; }
  void report(const char* oid, int32_t error);
  int32_t readInt(const std::string& oid);
  void writeInt(const std::string& oid, int32_t value);
  Category* find(uint32_t reason);

  ErrorCallback m_errorCallback;
  NvmaConnection* m_session;
  NvCriticalSection m_lock;
  double m_totalSize = 0;
  uint32_t m_totalNumItems = 0;
  std::array<Category, 8> m_categories{};
  velmoran::program::PeriodicFlusher m_flusher;
};

extern CStatistics* g_statistics;

// A size in bytes as whole megabytes, rounded to the nearest.
int32_t RoundedMegabytes(double bytes);

}  // namespace vlt
