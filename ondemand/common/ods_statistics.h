#pragma once
// The on-demand scanner's statistics: one record of the running task's
// progress and results, kept under one lock by CStatistics (one object per
// process, g_theStatistics in nvstrods). The scan driver resets it at a task's
// start and owns the times and totals, the manual scanner threads the entry
// counts, and item scanning the per-message counters; the report reads it.
// Every read or change goes through a Locked accessor, which holds the lock
// while it lives.
//
// Flush publishes the record as policy statistics (ods_oids.h); the scan
// driver calls it at each progress step, nothing runs it periodically.
//
// Texts are UTF-8.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/agent/nvma_connection.h"
#include "foundation/sync/sync.h"

namespace velmoran::ods {

// The counters of one kind of store.
struct ODSStoreCounters {
  uint32_t EntriesTotal = 0;   // mailboxes or folders counted by the message counter
  uint32_t EntriesDone = 0;    // mailboxes or folders whose walk has ended
  uint32_t MessagesTotal = 0;  // items counted by the message counter
  uint32_t MessagesDone = 0;   // items handed to scanning
  uint32_t StartTime = 0;      // seconds since 1970
  uint32_t MessagesScanned = 0;
  uint32_t MessagesInfected = 0;
  uint32_t MessagesSuspicious = 0;  // suspicious but not infected
  uint32_t MessagesGrayware = 0;    // grayware but neither infected nor suspicious
  uint32_t AttachmentsStripped = 0;
  std::string LastInfectionName;
  int32_t LastInfectionTime = 0;  // seconds since 1970
  std::string CurrentEntry;       // mailbox or folder being walked, empty when none
};

// The record. The two kinds' result counters are added for reports and policy.
struct ODSStatistics {
  ODSStoreCounters PublicFolders;
  ODSStoreCounters Mailboxes;
  std::string TaskID;          // empty for a manual or initial scan
  uint32_t RemainingTime = 0;  // 1/100 s; 0 once the task has ended
  uint32_t ElapsedTime = 0;    // 1/100 s
  uint32_t EndTime = 0;        // seconds since 1970; 0 while the task runs
  uint32_t ItemsNotScanned = 0;  // items the scanners handed on but could not scan

  ODSStoreCounters& counters(bool mailboxes) { return mailboxes ? Mailboxes : PublicFolders; }
  uint32_t TotalScanned() const { return PublicFolders.MessagesScanned + Mailboxes.MessagesScanned; }
  uint32_t TotalInfected() const { return PublicFolders.MessagesInfected + Mailboxes.MessagesInfected; }
  uint32_t TotalSuspicious() const { return PublicFolders.MessagesSuspicious + Mailboxes.MessagesSuspicious; }
  uint32_t TotalGrayware() const { return PublicFolders.MessagesGrayware + Mailboxes.MessagesGrayware; }
  uint32_t TotalStripped() const { return PublicFolders.AttachmentsStripped + Mailboxes.AttachmentsStripped; }
};

class CStatistics {
 public:
  // Told (OID, policy error) of every failed integer write.
  using ErrorCallback = std::function<void(const char* oid, int32_t error)>;

  // Holds the statistics lock for its lifetime and gives the record.
  class Locked {
   public:
    explicit Locked(CStatistics& owner) : m_owner(owner) { m_owner.m_lock.Lock(); }
    ~Locked() { m_owner.m_lock.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ODSStatistics& operator*() const { return m_owner.m_record; }
    ODSStatistics* operator->() const { return &m_owner.m_record; }

   private:
    CStatistics& m_owner;
  };

  explicit CStatistics(NvmaConnection* session = nullptr) : m_session(session) {}
  CStatistics(const CStatistics&) = delete;
  CStatistics& operator=(const CStatistics&) = delete;

  Locked Lock() { return Locked(*this); }
  ODSStatistics Copy() {
    Locked record(*this);
    return *record;
  }
  // The record becomes a fresh one.
  void Reset() {
    Locked record(*this);
    *record = ODSStatistics{};
  }
  void setSession(NvmaConnection* session) {
    FLockGuard guard(&m_lock);
    m_session = session;
  }
  void setErrorCallback(ErrorCallback callback) {
    FLockGuard guard(&m_lock);
    m_errorCallback = std::move(callback);
  }

  // Publishes the record under 1.3.6.1.4.1.6047.20.2.31.40 (nothing for a
  // scheduled task or without a session): copies it under the lock and
  // writes the copy without it; a failed integer write goes to the error
  // callback and the later writes still happen.
  void Flush();

 private:
  NvCriticalSection m_lock;
  ODSStatistics m_record;
  NvmaConnection* m_session = nullptr;
  ErrorCallback m_errorCallback;
};

}  // namespace velmoran::ods
