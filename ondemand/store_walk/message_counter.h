#pragma once
// Counts the items an on-demand task will meet, for its progress: on a
// thread of its own ("Message counter"), over the mailboxes (breadth first,
// every folder below each) or the public folders (each folder alone) that
// the task's selection takes, like the manual scanners. Hidden items count
// and the incremental mark is ignored: the total is an estimate. Before
// every folder the scan's stop event, the global one and the counter's own
// (Stop) are tested, so a stop ends the count at once.
//
// Threads: the totals are read from other threads without a lock.
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/sync/safe_thread.h"
#include "ondemand/common/ods_settings.h"
#include "ondemand/store_walk/storage.h"

namespace velmoran::ods {

class CMessageCounter {
 public:
  CMessageCounter(bool mailboxes, const CStorage& storage) : m_mailboxes(mailboxes), m_storage(storage) {}
  ~CMessageCounter() { m_thread.Stop(0xFFFFFFFF); }
  CMessageCounter(const CMessageCounter&) = delete;
  CMessageCounter& operator=(const CMessageCounter&) = delete;

  // Starts counting anew for the task; false while a count still runs.
  bool Start(ODSSettingsPtr settings, plat::Handle scanStop, plat::Handle globalStop);
  DWORD Stop(DWORD timeoutMs) { return m_thread.Stop(timeoutMs); }
  // Waits for the count to end by itself; false on time-out.
  bool Wait(DWORD timeoutMs) {
    const HANDLE thread = m_thread.GetHandle();
    return thread == nullptr || plat::WaitForSingle(thread, timeoutMs) == WAIT_OBJECT_0;
  }
  uint32_t GetMessageCount() const { return m_messages.load(); }
  uint32_t GetRootCount() const { return m_roots.load(); }

  // Counts one root's items (folders below it in mailbox mode).
  void CountMessages(const std::string& rootUrl);

 private:
  static DWORD ThreadProc(SafeThreadStartInfo* info);
  void Count();
  bool IsStopRequested() const;

  const bool m_mailboxes;
  const CStorage& m_storage;
  ODSSettingsPtr m_settings;
  plat::Handle m_scanStop = nullptr;
  plat::Handle m_globalStop = nullptr;
  plat::Handle m_ownStop = nullptr;  // the thread's own, set by Stop
  std::atomic<uint32_t> m_messages{0};
  std::atomic<uint32_t> m_roots{0};
  SafeThread m_thread;
};

}  // namespace velmoran::ods
