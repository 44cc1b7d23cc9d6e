#pragma once
// The scanning thread pool of an on-demand task: a worker thread per item,
// at most SlotCount at a time across the two sub-pools (mailbox items and
// public-folder items), so that each manual scanner can wait for its own
// entry's items.
//
// RunTask hands one item in: it returns 0 without running it once a stop is
// signalled (the item's stop event or the global one, tested before and
// after the wait for a slot; the wait itself also ends on either), and
// 0x80F00008 once a task of the sub-pool has returned it (the scan server
// cannot be reached), refusing further items. The item counts as running
// from the moment it is queued, under the lock, so the sub-pool's idle
// event stays reset until it has been scanned; when no thread can be
// started the item runs on the calling thread. WaitStopThreads waits until
// the sub-pool has no item queued or running and returns 0x80F00008 when
// its Result holds it. Reset clears a sub-pool's Result (a new entry).
//
// Threads: RunTask and WaitStopThreads are called by the manual scanner
// threads (one per sub-pool); the workers run the tasks without the lock.
// CreatePool and DeletePool require that no item runs.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "ondemand/store_walk/tree_walk.h"
#include "platform/kobj/kobj.h"

namespace velmoran::ods {

// A task's answer that refuses further items: the scan server cannot be
// reached and no connection is left.
constexpr HRESULT kScanServerUnreachable = MakeHr(0x80F00008u);

class CPoolThreads {
 public:
  using TaskFunction = std::function<HRESULT(TreeWalkItem& item)>;
  // Starts a thread running `body`; false when it cannot.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;

  // `starter` null: a detached platform thread per item.
  explicit CPoolThreads(ThreadStarter starter = nullptr);
  ~CPoolThreads();
  CPoolThreads(const CPoolThreads&) = delete;
  CPoolThreads& operator=(const CPoolThreads&) = delete;

  bool CreatePool(uint32_t slotCount, plat::Handle scanStop, plat::Handle globalStop);
  bool DeletePool();
  HRESULT RunTask(TaskFunction task, const TreeWalkItem& item, bool mailboxes);
  HRESULT WaitStopThreads(bool mailboxes);
  // Clears the sub-pool's Result.
  void Reset(bool mailboxes);
  // Items queued or running in both sub-pools.
  int32_t RunningTotal();

 private:
  struct PoolTask {
    TreeWalkItem item;
    TaskFunction task;
  };
  struct CPool {
    plat::Handle hStopThreads = nullptr;
    std::deque<PoolTask> Tasks;
    HRESULT Result = S_OK;
    int32_t Running = 0;
  };

  CPool& Sub(bool mailboxes) { return mailboxes ? m_mb : m_pf; }
  bool Stopped(const TreeWalkItem& item) const;
  // Runs the oldest queued task of the sub-pool, then gives its slot back.
  void ServerTask(CPool& pool);

  ThreadStarter m_starter;
  bool m_created = false;
  plat::Handle m_slots = nullptr;
  uint32_t m_slotCount = 0;
  plat::Handle m_stopAll = nullptr;
  plat::Handle m_scanStop = nullptr;
  plat::Handle m_globalStop = nullptr;
  std::mutex m_lock;
  int32_t m_runningTotal = 0;
  CPool m_mb;
  CPool m_pf;
};

}  // namespace velmoran::ods
