#include "scan-server/net/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "foundation/trace/trace.h"

namespace nvavsd {
namespace {

constexpr const char* kModule = "threading";

std::atomic<int> g_failThreadStartAfter{0};
std::atomic<unsigned long> g_nextHandle{1};

// An event in the manner of the server's events: manual reset.
class PoolEvent {
 public:
  void set() {
    std::lock_guard<std::mutex> g(m_lock);
    m_on = true;
    m_cv.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(m_lock);
    m_on = false;
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [&] { return m_on; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_on = false;
};

}  // namespace

struct nv_thread_pool_job {
  nv_thread_pool* pool = nullptr;
  nv_thread_pool_func function = nullptr;
  void* argument = nullptr;
};

struct PoolThread {
  unsigned long handle = 0;  // the thread's own number, read by itself
  std::thread thread;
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

void JobThread(nv_thread_pool* pool, unsigned long handle);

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
  unsigned long handle = g_nextHandle.fetch_add(1);
  pool->threads.push_back(PoolThread{handle, std::thread()});
  try {
    pool->threads.back().thread = std::thread(JobThread, pool, handle);
  } catch (const std::system_error&) {
    pool->threads.pop_back();
    return false;
  }
  ++pool->alive;
  ++pool->started;
  return true;
}

unsigned long ThreadId() {
  return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

void JobThread(nv_thread_pool* pool, unsigned long handle) {
  unsigned long tid = ThreadId();
  NVTRACE(kModule, TRACE_INFO, 5, "Thread (id=0x%lX, handle=0x%lX) is starting...\n", tid, handle);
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
  // The node stays in the list: the joiner needs the thread object, and a
  // thread cannot join itself. It only leaves the alive count here.
  std::lock_guard<std::mutex> g(pool->poolLock);
  --pool->alive;
  NVTRACE(kModule, TRACE_INFO, 5, "Removing job_thread (id=0x%lX, handle=0x%lX) from the list...\n", tid, handle);
  NVTRACE(kModule, TRACE_INFO, 5, "Thread (id=0x%lX, handle=0x%lX) is exiting...\n", tid, handle);
}

}  // namespace

void nv_thread_pool_fail_thread_start_after(int n) { g_failThreadStartAfter.store(n); }

nv_thread_pool* nv_thread_pool_create(int initialThreads, int maximumThreads, int flags) {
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
      NVTRACE(kModule, TRACE_INFO, 3, "Started job_thread 0x%lX\n", pool->threads.back().handle);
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
  pool->jobAvailable.set();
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
    NVTRACE(kModule, TRACE_INFO, 3, "Joining thread 0x%lX...\n", node.handle);
    if (node.thread.joinable()) node.thread.join();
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
