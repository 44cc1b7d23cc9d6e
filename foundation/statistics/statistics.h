#pragma once
// CStatistics: the protection service's statistics (protected mailboxes and
// public folders, the managed transport agent's counters for inbound,
// outbound and internal mail) written to the agent's statistics variables by
// a handler thread every 31 s, with resets requested through command
// variables, and the service status variable.
//
// The service's neighbours come in as hooks: whether the Exchange transport
// service exists (asked once at construction), the call that asks the
// managed transport agent to reset its own counters, and the service's
// flushing switch. Without a transport hook the service counts as absent;
// without a switch the handler always flushes.
#include <cstdint>
#include <functional>

#include "foundation/agent/nvma_connection.h"
#include "foundation/program/periodic_flusher.h"
#include "foundation/statistics/transport_statistics.h"
#include "foundation/sync/sync.h"

struct CStatisticsHooks {
  std::function<bool()> transportServicePresent;
  std::function<bool(uint32_t type, uint32_t mask)> notifyReset;
  std::function<bool()> flushingEnabled;
};

class CStatistics {
 public:
  // Receives (OID, error) of a failed policy write or read.
  using ErrorCallback = std::function<void(const char* oid, int32_t error)>;

  enum Direction { Inbound = 0, Outbound = 1, Internal = 2 };

  static constexpr uint32_t kHandlerPeriodMs = 31000;

  explicit CStatistics(NvmaConnection* session, CStatisticsHooks hooks = {});
  // Stops the handler thread if it still runs.
  ~CStatistics();
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;

  void setSession(NvmaConnection* session);
  void setErrorCallback(ErrorCallback callback);
  void setProtectedMailboxes(uint32_t count);
  void setProtectedPubFolders(uint32_t count);
  // Adds the agent's counts (any record may be null); a pending reset is
  // carried out instead and the counts dropped.
  void updateTransportStatistics(const tagTRANSPORT_STATISTICS* inbound, const tagTRANSPORT_STATISTICS* outbound,
                                 const tagTRANSPORT_STATISTICS* internal);
  void requestReset();
  bool isResetRequested();
  // Writes the service status (2 up, 1 shutting down).
  void setStatus(int32_t value);

  bool readPrevious();
  bool flush_rt_statistics();
  // 1 (also when nothing was reset), -1 without a connection or when the
  // acknowledgement could not be written.
  int resetVariablesToBeReset();

  // Starts the handler: a pass at once, then every 31 s or when a reset is
  // requested.
  bool runHandler();
  // Stops the handler: wakes it and waits for it to end.
  void stopHandler();

  // Copies of the current values.
  tagTRANSPORT_STATISTICS getTransportStatistics(Direction direction);
  uint32_t getProtectedMailboxes();
  // The SMTP sink's processed-message counts of the three directions as the
  // policy holds them, summed (0 for a count that cannot be read).
  uint32_t getSmtpProcessed();
  uint32_t getProtectedPubFolders();
  int64_t getLastUpdated();
  bool isTransportServicePresent() const { return m_transportServicePresent; }

 private:
  // One pass of the handler. A requested reset is carried out once the
  // transport agent reset its own counters (asked in at most two passes;
  // at the third pass, or at once without the transport service); a pass
  // without a pending reset flushes while the switch allows it.
  void handlerPass();
  int32_t readInt(const char* oid);
  int32_t readText(const char* oid, std::string& out, size_t units);
  void writeInt(const char* oid, int32_t value);
  bool writeIntChecked(const char* oid, int32_t value);
  void writeText(const char* oid, const std::string& value);
  void reportError(const char* oid, int32_t error);
  HNVMAMODULE handle() const { return m_session ? m_session->session() : nullptr; }

  uint32_t m_protectedMailboxes = 0;
  uint32_t m_protectedPubFolders = 0;
  tagTRANSPORT_STATISTICS m_transport[3];
  bool m_resetRequested = false;
  bool m_transportServicePresent = false;
  int64_t m_lastUpdated = 0;
  NvmaConnection* m_session = nullptr;
  NvCriticalSection* m_lock = nullptr;
  ErrorCallback m_errorCallback;
  CStatisticsHooks m_hooks;
  // The handler's own: passes that asked the transport agent to reset.
  uint32_t m_resetIntervals = 0;
  bool m_lastResetAnswer = false;
  velmoran::program::PeriodicFlusher m_flusher;
};

extern CStatistics* g_theStatistics;
