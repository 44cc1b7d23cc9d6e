#include "scan-server/net/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <cstdint>

#include "foundation/trace/trace.h"
#include "quarantine-manager/common/nv_thread.h"

namespace nvavsd {
namespace {

constexpr const char* kModule = "threading";

std::atomic<int> g_failThreadStartAfter{0};
std::once_flag g_threadLibrary;
int g_threadLibraryReady = 0;

unsigned long HandleNumber(HANDLE h) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)); }

// An event in the manner of the server's events: manual reset.
class PoolEvent {
 public:
  void set() {
    std::lock_guard<std::mutex> g(m_lock);
    m_on = true;
    m_cv.notify_all();
  }
  // Set for good: a later reset does not clear it. The shutdown sets the
  // job-available event this way, so a thread that woke before the shutdown
  // and resets the event afterwards cannot leave another thread asleep.
  void setForGood() {
    std::lock_guard<std::mutex> g(m_lock);
    m_on = m_final = true;
    m_cv.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_on = m_final;
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [&] { return m_on; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_on = false;
  bool m_final = false;
};

}  // namespace

struct nv_thread_pool_job {
  nv_thread_pool* pool = nullptr;
  nv_thread_pool_func function = nullptr;
  void* argument = nullptr;
};

struct PoolThread {
  HANDLE handle = nullptr;  // joinable thread of the thread library
};

struct nv_thread_pool {
  int initial = 0;
  int maximum = 0;
  int flags = 0;
  int alive = 0;
  int idle = 0;
  int started = 0;
  bool shutdown = false;
  std::list<PoolThread> threads;  // in start order; guarded by poolLock
  std::mutex poolLock;
  PoolEvent shutdownEvent;

  std::list<nv_thread_pool_job*> jobs;  // guarded by queueLock
  int jobCount = 0;
  PoolEvent jobAvailable;
  std::mutex queueLock;
};

namespace {

void JobThread(void* argument);

// Starts one job thread and appends its node; the caller holds the pool
// lock. False when the thread cannot be started.
bool StartThreadLocked(nv_thread_pool* pool) {
  int fail = g_failThreadStartAfter.load();
  if (fail > 0) {
    if (fail == 1) {
      g_failThreadStartAfter.store(0);
      return false;
    }
    g_failThreadStartAfter.store(fail - 1);
  }
  HANDLE handle = nv_thread_create(JobThread, pool, false);
  if (!handle) return false;
  pool->threads.push_back(PoolThread{handle});
  ++pool->alive;
  ++pool->started;
  return true;
}

unsigned long ThreadId() {
  return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

void JobThread(void* argument) {
  auto* pool = static_cast<nv_thread_pool*>(argument);
  unsigned long tid = ThreadId();
  unsigned long handle = HandleNumber(nv_thread_self());
  for (;;) {
    {
      std::lock_guard<std::mutex> g(pool->poolLock);
      if (pool->shutdown) break;
    }
    nv_thread_pool_job* job = nullptr;
    {
      std::lock_guard<std::mutex> g(pool->queueLock);
      if (!pool->jobs.empty()) {
        job = pool->jobs.front();
        pool->jobs.pop_front();
        --pool->jobCount;
      }
    }
    if (job) {
      job->function(job->argument);
      delete job;
      std::lock_guard<std::mutex> g(pool->poolLock);
      if (pool->shutdown) break;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(pool->poolLock);
      ++pool->idle;
    }
    NVTRACE(kModule, TRACE_INFO, 5, "Job_thread (id=0x%lX, handle=0x%lX) is awaiting a job to do...\n", tid, handle);
    pool->jobAvailable.wait();
    NVTRACE(kModule, TRACE_INFO, 5, "Job_thread (id=0x%lX, handle=0x%lX) awakens\n", tid, handle);
    bool leave = false;
    {
      std::lock_guard<std::mutex> g(pool->poolLock);
      --pool->idle;
      leave = pool->shutdown;
    }
    if (leave) break;
    // Several threads may wake for one job; the event is set again by the
    // next queued job, and a thread that finds the queue empty waits again.
    std::lock_guard<std::mutex> g(pool->queueLock);
    if (pool->jobs.empty()) pool->jobAvailable.reset();
  }
  // The node stays in the list so that the join waits for this thread too
  // and closes its handle; it only leaves the alive count here.
  std::lock_guard<std::mutex> g(pool->poolLock);
  --pool->alive;
  NVTRACE(kModule, TRACE_INFO, 5, "Removing job_thread (id=0x%lX, handle=0x%lX) from the list...\n", tid, handle);
}

}  // namespace

void nv_thread_pool_fail_thread_start_after(int n) { g_failThreadStartAfter.store(n); }

nv_thread_pool* nv_thread_pool_create(int initialThreads, int maximumThreads, int flags) {
  std::call_once(g_threadLibrary, [] { g_threadLibraryReady = nv_thread_initialize(); });
  if (!g_threadLibraryReady) return nullptr;
  nv_thread_pool* pool = new (std::nothrow) nv_thread_pool;
  if (!pool) return nullptr;
  std::lock_guard<std::mutex> g(pool->poolLock);
  pool->initial = initialThreads;
  pool->maximum = maximumThreads;
  pool->flags = flags;
  for (int i = 0; i < initialThreads; ++i) {
    if (!StartThreadLocked(pool)) break;
  }
  return pool;
}

nv_thread_pool_job* nv_thread_pool_queue(nv_thread_pool* pool, nv_thread_pool_func function, void* argument) {
  if (!pool || !function) return nullptr;
  nv_thread_pool_job* job = new (std::nothrow) nv_thread_pool_job;
  if (!job) return nullptr;
  job->pool = pool;
  job->function = function;
  job->argument = argument;
  int jobCount;
  {
    std::lock_guard<std::mutex> g(pool->queueLock);
    pool->jobs.push_back(job);
    jobCount = ++pool->jobCount;
    pool->jobAvailable.set();
  }
  std::lock_guard<std::mutex> g(pool->poolLock);
  if (!pool->shutdown && pool->idle < jobCount && pool->alive < pool->maximum) {
    if (StartThreadLocked(pool)) {
      NVTRACE(kModule, TRACE_INFO, 3, "Started job_thread 0x%lX\n", HandleNumber(pool->threads.back().handle));
    }
  }
  return job;
}

int nv_thread_pool_shutdown(nv_thread_pool* pool) {
  if (!pool) return -1;
  {
    std::lock_guard<std::mutex> g(pool->poolLock);
    pool->shutdown = true;
    pool->shutdownEvent.set();
  }
  std::lock_guard<std::mutex> g(pool->queueLock);
  pool->jobAvailable.setForGood();
  return 0;
}

int nv_thread_pool_join(nv_thread_pool* pool) {
  if (!pool) return -1;
  NVTRACE(kModule, TRACE_INFO, 3, "nv_thread_pool_join()\n");
  bool raised;
  {
    std::lock_guard<std::mutex> g(pool->poolLock);
    raised = pool->shutdown;
  }
  if (!raised) {
    NVTRACE(kModule, TRACE_INFO, 3, "Waiting for pool->shutdown_cv...\n");
    pool->shutdownEvent.wait();
  }
  for (;;) {
    PoolThread node;
    {
      std::lock_guard<std::mutex> g(pool->poolLock);
      if (pool->threads.empty()) break;
      node = std::move(pool->threads.front());
      pool->threads.pop_front();
    }
    NVTRACE(kModule, TRACE_INFO, 3, "Joining thread 0x%lX...\n", HandleNumber(node.handle));
    nv_thread_join(node.handle);
  }
  return 0;
}

void nv_thread_pool_destroy(nv_thread_pool* pool) {
  if (!pool) return;
  bool alive;
  {
    std::lock_guard<std::mutex> g(pool->poolLock);
    alive = pool->alive != 0 || !pool->threads.empty();
  }
  if (alive) {
    nv_thread_pool_shutdown(pool);
    nv_thread_pool_join(pool);
  }
  for (nv_thread_pool_job* job : pool->jobs) delete job;
  pool->jobs.clear();
  delete pool;
}

nv_thread_pool_stats nv_thread_pool_get_stats(nv_thread_pool* pool) {
  nv_thread_pool_stats s;
  if (!pool) return s;
  {
    std::lock_guard<std::mutex> g(pool->poolLock);
    s.alive = pool->alive;
    s.idle = pool->idle;
    s.maximum = pool->maximum;
    s.started = pool->started;
  }
  std::lock_guard<std::mutex> g(pool->queueLock);
  s.queued = pool->jobCount;
  return s;
}

}  // namespace nvavsd
