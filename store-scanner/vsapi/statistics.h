#pragma once
// CStatistics: the real-time store scanner's counters, one set for
// real-time and one for background scanning, written to the agent's
// statistics variables (oid::kRealtimeStoreStatistics and
// oid::kBackgroundStoreStatistics) by a handler thread every
// kHandlerPeriodMs and after each reset, with the flush time in
// oid::kStoreStatisticsLastUpdated (the heartbeat the health report reads).
//
// Store threads count under the object's lock (Locked); a flush copies the
// sets under the lock and writes outside it, so counting never waits for
// the agent. Flushes are serialised among themselves. The session comes from
// the agent provider (setSession) and may be null: writes then fail without
// a report and the counters keep counting in memory. Policy access goes
// through the protected virtuals so tests can record it.
//
// The handler is the program kit's periodic flusher: a flush as it starts,
// every kHandlerPeriodMs, at once after a reset, and a last one when it
// stops; a failed flush while it runs calls the flush-failed hook. Its stop
// waits a bounded time: a handler still in a flush (agent calls, the
// flush-failed hook) is left to end after it, and its owner keeps the object
// and what the flush uses for the rest of the process.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/agent/nvma_connection.h"
#include "foundation/program/periodic_flusher.h"

namespace velmoran::storescan {

struct StatisticsSet {
  uint32_t resetTime = 0;  // seconds since 1970
  uint32_t NumScannedItems = 0;
  uint32_t NumInfectedItems = 0;
  uint32_t NumSuspiciousItems = 0;
  uint32_t NumGraywareItems = 0;
  std::string lastInfection;
  uint32_t lastInfectionTime = 0;  // seconds since 1970
  bool operator==(const StatisticsSet&) const = default;
};

class CStatistics {
 public:
  using ErrorCallback = std::function<void(const char* oid, int32_t error)>;
  // Called after a failed flush (the provider's reconnect).
  using FlushFailedHook = std::function<void()>;

  static constexpr uint32_t kHandlerPeriodMs = 31000;
  // What a stop gives the handler to end its flush.
  static constexpr uint32_t kHandlerStopMs = 5000;
  static constexpr size_t kStampMaxChars = 256;
  enum Mode { Realtime = 0, Background = 1 };

  explicit CStatistics(NvmaConnection* session = nullptr);
  // Stops the handler; an owner whose stopHandler returned false must not
  // destroy the object.
  virtual ~CStatistics();
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;

  void setSession(NvmaConnection* session);
  void setErrorCallback(ErrorCallback callback);
  void setFlushFailedHook(FlushFailedHook hook);

  void readPrevious();
  // True when the last write (the flush time) succeeded.
  bool FlushStatistics();
  void Reset();
  // Starts the handler; false when it already runs or cannot be made.
  bool runHandler();
  // Asks the handler to end and waits up to `waitMs` for it: true when it
  // ended (or never ran); false when it is still in its flush (it ends after
  // it; a later stop or the destructor joins it).
  bool stopHandler(uint32_t waitMs = kHandlerStopMs);

  // Counting by a store thread: the set of the mode under the lock.
  template <class F>
  void Locked(Mode mode, F&& change) {
    std::lock_guard<std::mutex> g(m_lock);
    change(m_current[mode]);
  }
  StatisticsSet current(Mode mode);

 protected:
  virtual int32_t readInt(const char* oid, int32_t& value);
  virtual int32_t readText(const char* oid, std::string& value, size_t maxChars);
  virtual int32_t writeInt(const char* oid, int32_t value);
  virtual int32_t writeText(const char* oid, const std::string& value);
  virtual bool hasSession();

 private:
  // One pass of the handler: the flush, and the flush-failed hook when it
  // failed while the handler runs on.
  void handlerPass();
  bool write(const char* oid, int32_t value);
  bool write(const char* oid, const std::string& value);

  std::mutex m_lock;        // the sets, the stamp
  std::mutex m_flushLock;   // one flush at a time; taken before m_lock
  std::mutex m_sessionLock;
  NvmaConnection* m_session = nullptr;
  StatisticsSet m_current[2];
  StatisticsSet m_flushed[2];
  std::string m_resetStamp;
  bool m_extendedReset = false;
  ErrorCallback m_errorCallback;
  FlushFailedHook m_flushFailed;
  velmoran::program::PeriodicFlusher m_flusher;
};

}  // namespace velmoran::storescan
