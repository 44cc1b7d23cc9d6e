#include "scan-server/net/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/threads/nv_thread.h"
#include "foundation/trace/trace.h"
#include "scan-server/net/peer_shares.h"

namespace nvavsd {
namespace {

constexpr const char* kThreadPoolModule = "threading";

std::atomic<int> g_failThreadStartAfter{0};
std::once_flag g_threadLibrary;
int g_threadLibraryReady = 0;

unsigned long HandleNumber(HANDLE h) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)); }

}  // namespace

struct nv_thread_pool_job {
  nv_thread_pool* pool = nullptr;
  nv_thread_pool_func function = nullptr;
  void* argument = nullptr;
  uint64_t peer = 0;  // 0: none
};

// A job thread. An idle thread waits on its own condition for a job handed
// to it, so a queued job wakes exactly one thread, the one that went idle
// last (its stack and caches are the warmest), and nothing else.
struct PoolWorker {
  nv_thread_pool* pool = nullptr;
  std::condition_variable wake;
  nv_thread_pool_job* handed = nullptr;  // a job given to this idle thread
};

struct PoolThread {
  HANDLE handle = nullptr;  // joinable thread of the thread library
};

// One lock guards the counts, the thread list, the idle stack, the queue and
// the peers' running jobs together, so the growth rule (start a thread while
// queued jobs outnumber the threads that wait for one) always compares
// counts taken at the same moment. It is never held while a job runs or a
// thread is joined. Jobs queue while no thread is idle, or while their peer
// may take no further thread.
struct nv_thread_pool {
  int initial = 0;
  int maximum = 0;
  int flags = 0;
  int alive = 0;
  int idle = 0;  // threads waiting for a job, not yet holding one
  int started = 0;
  bool shutdown = false;
  std::list<PoolThread> threads;                     // in start order
  std::vector<std::unique_ptr<PoolWorker>> workers;  // freed with the pool
  std::vector<PoolWorker*> idleThreads;              // the last one went idle last
  std::mutex lock;
  std::condition_variable shutdownCv;
  std::list<nv_thread_pool_job*> jobs;
  int jobCount = 0;
  // The threads as shares of the peers (peer_shares.h); none: queued jobs
  // run in their order.
  std::optional<PeerShares> shares;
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
  auto worker = std::make_unique<PoolWorker>();
  worker->pool = pool;
  HANDLE handle = nv_thread_create(JobThread, worker.get(), false);
  if (!handle) return false;
  pool->threads.push_back(PoolThread{handle});
  pool->workers.push_back(std::move(worker));
  ++pool->alive;
  ++pool->started;
  return true;
}

// Counts a job of `peer` as running (+1) or ended (-1); the caller holds the
// pool lock.
void CountPeerLocked(nv_thread_pool* pool, uint64_t peer, int change) {
  if (!pool->shares) return;
  if (change > 0)
    pool->shares->take(peer);
  else
    pool->shares->give(peer);
}

// Whether a job of `peer` may have a thread now; the caller holds the pool
// lock.
bool MayRunLocked(nv_thread_pool* pool, uint64_t peer) { return !pool->shares || pool->shares->mayTake(peer); }

// Takes the next queued job for a free thread and counts it as running: the
// one its peer's share serves next (peer_shares.h), or without shares the
// oldest; null when every queued job's peer holds what it may. The caller
// holds the pool lock and has seen the queue not empty.
nv_thread_pool_job* TakeJobLocked(nv_thread_pool* pool) {
  auto next = pool->jobs.begin();
  if (pool->shares) {
    std::vector<uint64_t> waiting;
    waiting.reserve(pool->jobs.size());
    for (const nv_thread_pool_job* job : pool->jobs) waiting.push_back(job->peer);
    const int chosen = pool->shares->next(waiting);
    if (chosen < 0) return nullptr;
    std::advance(next, chosen);
  }
  nv_thread_pool_job* job = *next;
  pool->jobs.erase(next);
  --pool->jobCount;
  CountPeerLocked(pool, job->peer, +1);
  return job;
}

unsigned long ThreadId() {
  return static_cast<unsigned long>(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

void JobThread(void* argument) {
  auto* self = static_cast<PoolWorker*>(argument);
  nv_thread_pool* pool = self->pool;
  unsigned long tid = ThreadId();
  unsigned long handle = HandleNumber(nv_thread_self());
  std::unique_lock<std::mutex> g(pool->lock);
  for (;;) {
    nv_thread_pool_job* job = std::exchange(self->handed, nullptr);
    if (job && pool->shutdown) {
      // Handed over just before the shutdown: discarded like a queued job.
      CountPeerLocked(pool, job->peer, -1);
      pool->jobs.push_front(job);
      ++pool->jobCount;
      job = nullptr;
    }
    if (pool->shutdown) break;
    if (!job && !pool->jobs.empty()) job = TakeJobLocked(pool);
    if (job) {
      const uint64_t peer = job->peer;
      g.unlock();
      job->function(job->argument);
      delete job;
      g.lock();
      CountPeerLocked(pool, peer, -1);
      continue;
    }
    ++pool->idle;
    pool->idleThreads.push_back(self);
    NVTRACE(kThreadPoolModule, TRACE_INFO, 5, "Job_thread (id=0x%lX, handle=0x%lX) is awaiting a job to do...\n", tid,
            handle);
    self->wake.wait(g, [&] { return pool->shutdown || self->handed != nullptr; });
    if (!self->handed) {
      // Woken by the shutdown: still on the idle stack.
      std::erase(pool->idleThreads, self);
      --pool->idle;
    }
    NVTRACE(kThreadPoolModule, TRACE_INFO, 5, "Job_thread (id=0x%lX, handle=0x%lX) awakens\n", tid, handle);
  }
  // The node stays in the list so that the join waits for this thread too
  // and closes its handle; it only leaves the alive count here.
  --pool->alive;
  NVTRACE(kThreadPoolModule, TRACE_INFO, 5, "Removing job_thread (id=0x%lX, handle=0x%lX) from the list...\n", tid,
          handle);
}

}  // namespace

void nv_thread_pool_fail_thread_start_after(int n) { g_failThreadStartAfter.store(n); }

nv_thread_pool* nv_thread_pool_create(int initialThreads, int maximumThreads, int flags) {
  std::call_once(g_threadLibrary, [] { g_threadLibraryReady = nv_thread_initialize(); });
  if (!g_threadLibraryReady) return nullptr;
  nv_thread_pool* pool = new (std::nothrow) nv_thread_pool;
  if (!pool) return nullptr;
  std::lock_guard<std::mutex> g(pool->lock);
  pool->initial = initialThreads;
  pool->maximum = maximumThreads;
  pool->flags = flags;
  for (int i = 0; i < initialThreads; ++i) {
    if (!StartThreadLocked(pool)) break;
  }
  return pool;
}

void nv_thread_pool_set_peer_share(nv_thread_pool* pool, uint32_t percent) {
  if (!pool) return;
  std::lock_guard<std::mutex> g(pool->lock);
  pool->shares.reset();
  if (percent == 0 || percent >= 100 || pool->maximum <= 0) return;
  const uint32_t maximum = static_cast<uint32_t>(pool->maximum);
  pool->shares.emplace(maximum, static_cast<uint32_t>(uint64_t{maximum} * percent / 100), kPoolThreadsForMailPath);
}

nv_thread_pool_job* nv_thread_pool_queue(nv_thread_pool* pool, nv_thread_pool_func function, void* argument) {
  return nv_thread_pool_queue_for(pool, 0, function, argument);
}

nv_thread_pool_job* nv_thread_pool_queue_for(nv_thread_pool* pool, uint64_t peer, nv_thread_pool_func function,
                                             void* argument) {
  if (!pool || !function) return nullptr;
  nv_thread_pool_job* job = new (std::nothrow) nv_thread_pool_job;
  if (!job) return nullptr;
  job->pool = pool;
  job->function = function;
  job->argument = argument;
  job->peer = peer;
  PoolWorker* taker = nullptr;
  {
    std::lock_guard<std::mutex> g(pool->lock);
    const bool mayRun = MayRunLocked(pool, peer);
    if (!pool->shutdown && mayRun && !pool->idleThreads.empty()) {
      // A job that may run does not wait while a thread is idle: it goes
      // straight to it.
      taker = pool->idleThreads.back();
      pool->idleThreads.pop_back();
      --pool->idle;
      taker->handed = job;
      CountPeerLocked(pool, peer, +1);
    } else {
      pool->jobs.push_back(job);
      ++pool->jobCount;
      // A thread more for a job that may run, and at most one per queued
      // job.
      if (!pool->shutdown && mayRun && pool->idle < pool->jobCount && pool->alive < pool->maximum) {
        if (StartThreadLocked(pool)) {
          NVTRACE(kThreadPoolModule, TRACE_INFO, 3, "Started job_thread 0x%lX\n",
                  HandleNumber(pool->threads.back().handle));
        }
      }
    }
  }
  // Woken after the lock is let go, so the thread does not wake only to wait
  // for it. Workers live as long as the pool.
  if (taker) taker->wake.notify_one();
  return job;
}

int nv_thread_pool_shutdown(nv_thread_pool* pool) {
  if (!pool) return -1;
  std::lock_guard<std::mutex> g(pool->lock);
  pool->shutdown = true;
  pool->shutdownCv.notify_all();
  for (PoolWorker* w : pool->idleThreads) w->wake.notify_one();
  return 0;
}

int nv_thread_pool_join(nv_thread_pool* pool) {
  if (!pool) return -1;
  NVTRACE(kThreadPoolModule, TRACE_INFO, 3, "nv_thread_pool_join()\n");
  {
    std::unique_lock<std::mutex> g(pool->lock);
    if (!pool->shutdown) {
      NVTRACE(kThreadPoolModule, TRACE_INFO, 3, "Waiting for pool->shutdown_cv...\n");
      pool->shutdownCv.wait(g, [&] { return pool->shutdown; });
    }
  }
  for (;;) {
    PoolThread node;
    {
      std::lock_guard<std::mutex> g(pool->lock);
      if (pool->threads.empty()) break;
      node = pool->threads.front();
      pool->threads.pop_front();
    }
    NVTRACE(kThreadPoolModule, TRACE_INFO, 3, "Joining thread 0x%lX...\n", HandleNumber(node.handle));
    nv_thread_join(node.handle);
  }
  return 0;
}

void nv_thread_pool_destroy(nv_thread_pool* pool) {
  if (!pool) return;
  bool alive;
  {
    std::lock_guard<std::mutex> g(pool->lock);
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
  std::lock_guard<std::mutex> g(pool->lock);
  s.alive = pool->alive;
  s.idle = pool->idle;
  s.maximum = pool->maximum;
  s.started = pool->started;
  s.queued = pool->jobCount;
  return s;
}

}  // namespace nvavsd
