#pragma once
// velmoran::smtpsink::CStatistics: what the SMTP sink did, counted per mail
// direction (inbound, outbound, internal) and written to the management
// agent's policy variables by a handler thread every 15000 ms or at once
// after a reset request.
//
// Each direction has a record of counters and a copy of the record as last
// written. A flush writes, per direction in the order inbound, outbound,
// internal, only the fields that differ from that copy; after a reset (the
// reset time differs) it writes every field, and the reset time also to
// oid::kLastStatisticsReset. NumSpamMessages is counted for every direction
// but written (.70) for inbound only. The infection name and time are
// written together when the time or the reset time changed. A pending reset
// stamp is then written back as the acknowledgement (oid::kResetStartExAck
// for a stamp from Reset.StartEx, oid::kResetStartAck otherwise), and every
// flush ends with the time of the flush (oid::kStatisticsLastUpdated).
// Times are seconds since 1970 (UTC), cut to 32 bits. OIDs:
// foundation/policy/product_oids.h.
//
// Reset reads Reset.Start and then Reset.StartEx (texts); the first that is
// neither empty nor "0" is the stamp. Each direction whose reset flag reads 1
// is cleared and stamped with the current time; any other value, or a read
// error, leaves it. The flush follows at once.
//
// Ownership: the agent connection belongs to the agent provider, which
// hands it over with setSession (null takes it back); without it Reset and
// initVariables do nothing and a flush writes nothing. One object per
// process, a member of the module's settings part (sink_module.h), made and
// deleted by the module's start and stop.
//
// The handler is the program kit's periodic flusher: a flush as it starts,
// every 15000 ms, at once after a reset, and a last one when it stops.
//
// Concurrency: AddMessageStatistics comes from the SMTP service's threads,
// Reset from the agent's message pump, the flush from the handler thread.
// One lock guards the records, the copies and the pending stamp; it is never
// held during a policy call of the flush, so counting never waits on the
// agent. The lock is a leaf: nothing else is taken under it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/program/periodic_flusher.h"

struct NvmaConnection;

namespace velmoran::smtpsink {

struct MessageScanSummary;

class CStatistics {
 public:
  // Receives (OID, policy error) of a failed policy read or write.
  using ErrorCallback = std::function<void(const char* oid, int32_t error)>;

  // One direction's counters. Times are seconds since 1970 (UTC).
  struct Record {
    uint32_t LastResetStatistics = 0;
    uint32_t NumProcessedMessages = 0;
    uint32_t NumInfectedMessages = 0;
    uint32_t NumHighVirusRiskMessages = 0;
    uint32_t NumMediumVirusRiskMessages = 0;
    uint32_t NumGraywareMessages = 0;
    uint32_t NumSuspiciousMessages = 0;
    uint32_t NumStrippedAttachments = 0;
    uint32_t NumBannedMessages = 0;
    uint32_t NumSpamMessages = 0;
    std::string LastInfection;
    uint32_t LastInfectionTime = 0;
    bool operator==(const Record&) const = default;
  };

  static constexpr uint32_t kFlushPeriodMs = 15000;

  explicit CStatistics(NvmaConnection* session);
  // Stops the handler thread if it still runs.
  ~CStatistics();
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;

  void setSession(NvmaConnection* session);
  void setErrorCallback(ErrorCallback callback);

  // Counts one scanned message of `direction` (0 inbound, 1 outbound,
  // 2 internal; any other value changes nothing).
  void AddMessageStatistics(int direction, const MessageScanSummary& summary);
  // Carries out a reset request of the agent and wakes the handler.
  void Reset();
  // Reads the last written values from policy as the starting point.
  void initVariables();
  // Writes what changed since the last flush (the handler's body calls it).
  void flush_rt_statistics();

  // Starts the handler thread: false when it cannot be made.
  bool runHandler();
  // Asks the handler to stop, wakes it and waits for it (after its last
  // flush).
  void stopHandler();

  // A copy of a direction's record (0, 1 or 2).
  Record getRecord(int direction);

 private:
  std::mutex m_lock;
  Record m_records[3];
  Record m_written[3];
  std::string m_resetStamp;
  bool m_resetStampEx = false;
  NvmaConnection* m_session = nullptr;
  ErrorCallback m_errorCallback;
  velmoran::program::PeriodicFlusher m_flusher;
};

}  // namespace velmoran::smtpsink
