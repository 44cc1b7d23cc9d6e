#include "ondemand/store_walk/pool_threads.h"

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"

namespace velmoran::ods {

namespace {

bool IsStopped(plat::Handle event) { return event == nullptr || plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

bool StartPlatformThread(std::function<void()> body) {
  plat::Handle thread = plat::CreateThread([body = std::move(body)]() -> DWORD {
    body();
    return 0;
  });
  if (thread == nullptr) return false;
  plat::CloseHandle(thread);
  return true;
}

}  // namespace

CPoolThreads::CPoolThreads(ThreadStarter starter)
    : m_starter(starter ? std::move(starter) : ThreadStarter(&StartPlatformThread)) {}

CPoolThreads::~CPoolThreads() {
  if (m_created) DeletePool();
}

bool CPoolThreads::CreatePool(uint32_t slotCount, plat::Handle scanStop, plat::Handle globalStop) {
  NVTRACE("", TRACE_INFO, 5, "CPoolThreads::CreatePool()\n");
  if (m_created) DeletePool();
  if (slotCount == 0) slotCount = 1;
  m_slots = plat::CreateSemaphore(static_cast<LONG>(slotCount), static_cast<LONG>(slotCount));
  if (m_slots == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CreateSemaphore() failed\n");
    return false;
  }
  m_slotCount = slotCount;
  const std::pair<plat::Handle*, const char*> events[] = {{&m_stopAll, "hStopAllThreads"},
                                                          {&m_mb.hStopThreads, "mb.hStopThreads"},
                                                          {&m_pf.hStopThreads, "pf.hStopThreads"}};
  for (const auto& [event, name] : events) {
    *event = plat::CreateEvent(true, true);
    if (*event == nullptr) {
      NVTRACE("", TRACE_ERROR, 1, "CreateEvent(%s) failed with error 0x%08X\n", name,
              static_cast<unsigned>(plat::GetLastError()));
      m_created = true;
      DeletePool();
      return false;
    }
  }
  m_scanStop = scanStop;
  m_globalStop = globalStop;
  m_created = true;
  return true;
}

bool CPoolThreads::DeletePool() {
  if (!m_created) {
    NVTRACE("", TRACE_ERROR, 1, "ERROR: Global task's pool not created!\n");
    return false;
  }
  // Items still running use the pool's objects.
  if (m_stopAll != nullptr) plat::WaitForSingle(m_stopAll, INFINITE);
  for (plat::Handle* h : {&m_stopAll, &m_mb.hStopThreads, &m_pf.hStopThreads, &m_slots}) {
    if (*h != nullptr) plat::CloseHandle(*h);
    *h = nullptr;
  }
  m_created = false;
  return true;
}

bool CPoolThreads::Stopped(const TreeWalkItem& item) const {
  return IsStopped(item.StopEvent) || IsStopped(m_globalStop);
}

void CPoolThreads::Reset(bool mailboxes) {
  std::lock_guard<std::mutex> guard(m_lock);
  Sub(mailboxes).Result = S_OK;
}

int32_t CPoolThreads::RunningTotal() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_runningTotal;
}

HRESULT CPoolThreads::RunTask(TaskFunction task, const TreeWalkItem& item, bool mailboxes) {
  NVTRACE("", TRACE_INFO, 5, "CPoolThreads::RunTask()\n");
  CPool& pool = Sub(mailboxes);
  if (!m_created || Stopped(item)) return S_OK;
  // A slot, or a stop while waiting for one.
  plat::Handle waits[3] = {m_slots, item.StopEvent, m_globalStop};
  const DWORD waited = plat::WaitForMultiple(m_globalStop != nullptr ? 3 : 2, waits, false, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> guard(m_lock);
    return waited == WAIT_OBJECT_0 + 1 || waited == WAIT_OBJECT_0 + 2 ? S_OK : pool.Result;
  }
  if (Stopped(item)) {
    plat::ReleaseSemaphore(m_slots, 1);
    return S_OK;
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (pool.Result == kScanServerUnreachable) {
      plat::ReleaseSemaphore(m_slots, 1);
      return kScanServerUnreachable;
    }
    // Running from now on: the idle events stay reset until it is done.
    pool.Tasks.push_back({item, std::move(task)});
    ++pool.Running;
    ++m_runningTotal;
    plat::ResetEvent(pool.hStopThreads);
    plat::ResetEvent(m_stopAll);
  }
  if (!m_starter([this, &pool] { ServerTask(pool); })) {
    NVTRACE("", TRACE_WARNING, 1, "### Start scanning thread failed\n");
    // Nobody else would take it: scan it here.
    ServerTask(pool);
  }
  std::lock_guard<std::mutex> guard(m_lock);
  return pool.Result;
}

void CPoolThreads::ServerTask(CPool& pool) {
  NVTRACE("", TRACE_INFO, 5, "CPoolThreads::CPool::ServerTask()\n");
  PoolTask task;
  bool have = false;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!pool.Tasks.empty()) {
      task = std::move(pool.Tasks.front());
      pool.Tasks.pop_front();
      have = true;
    }
  }
  if (have) {
    const HRESULT rc = NvGuardedCall([&]() -> HRESULT { return task.task(task.item); });
    if (rc == kScanServerUnreachable) {
      std::lock_guard<std::mutex> guard(m_lock);
      pool.Result = kScanServerUnreachable;
    }
  }
  task = PoolTask();
  std::lock_guard<std::mutex> guard(m_lock);
  --pool.Running;
  --m_runningTotal;
  plat::ReleaseSemaphore(m_slots, 1);
  if (pool.Running < 1) plat::SetEvent(pool.hStopThreads);
  if (m_runningTotal < 1) plat::SetEvent(m_stopAll);
}

HRESULT CPoolThreads::WaitStopThreads(bool mailboxes) {
  NVTRACE("", TRACE_INFO, 5, "CPoolThreads::WaitStopThreads()\n");
  CPool& pool = Sub(mailboxes);
  if (!m_created) return E_FAIL;
  if (plat::WaitForSingle(pool.hStopThreads, INFINITE) != WAIT_OBJECT_0) {
    NVTRACE("", TRACE_ERROR, 1, "WaitForSingleObject() failed  0x%08X\n", static_cast<unsigned>(plat::GetLastError()));
    return E_FAIL;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  return pool.Result == kScanServerUnreachable ? kScanServerUnreachable : S_OK;
}

}  // namespace velmoran::ods
