#pragma once
// nv_thread_pool: a small pool of job threads with a queue of jobs. It starts
// a few threads, adds one while work waits and no idle thread is left (up to
// the maximum), and on shutdown lets every thread finish its current job,
// discards the queued ones and joins the threads.
//
// The scan server runs its scan transactions (initial min(5, N), maximum N)
// and its database updates (1, 1) on such pools.
//
// Peers: a job may be queued for a peer (the account or address of the
// client it serves). With a peer share set, a thread that becomes free takes
// the first queued job whose peer runs fewer jobs than its share, so a peer
// that already holds its share waits behind the others; only when every
// waiting job's peer holds its share does the oldest job run. A job handed
// to an idle thread never waits, whatever its peer holds. Jobs without a
// peer (0) are never held back.
//
// One lock, a leaf (protocol/ref_counted.h), guards the pool; it is never
// held while a job runs.
#include <cstdint>

namespace nvavsd {

struct nv_thread_pool;
struct nv_thread_pool_job;

using nv_thread_pool_func = void (*)(void* argument);

// The pool, or null when its locks, events or memory cannot be made. Fewer
// threads than asked may start (creation stops at the first failure).
nv_thread_pool* nv_thread_pool_create(int initialThreads, int maximumThreads, int flags);
// Queues a job; null when pool or function is missing or no job can be made.
nv_thread_pool_job* nv_thread_pool_queue(nv_thread_pool* pool, nv_thread_pool_func function, void* argument);
// The same for a peer (0: none).
nv_thread_pool_job* nv_thread_pool_queue_for(nv_thread_pool* pool, uint64_t peer, nv_thread_pool_func function,
                                             void* argument);
// Default of the setting Pool Share per Peer (percent): while others wait, a
// peer gets no more than half of the pool, so two busy peers share it
// evenly; a peer alone still gets all of it.
constexpr uint32_t kDefaultPoolSharePerPeer = 50;
// A peer's share, in percent of the maximum threads: a peer that runs
// max(1, maximum * percent / 100) jobs or more gets no further thread while
// a job of another peer waits. 0, or 100 and more: no share (queued jobs run
// in queuing order).
void nv_thread_pool_set_peer_share(nv_thread_pool* pool, uint32_t percent);
// Raises the shutdown condition: idle threads leave, busy ones leave after
// their job. 0, or -1 without a pool.
int nv_thread_pool_shutdown(nv_thread_pool* pool);
// Waits until the shutdown condition is raised, then joins every job thread.
// 0, or -1 without a pool.
int nv_thread_pool_join(nv_thread_pool* pool);
// Shuts down and joins when threads are alive, discards the queued jobs and
// frees the pool.
void nv_thread_pool_destroy(nv_thread_pool* pool);

// Counts, for monitoring and tests.
struct nv_thread_pool_stats {
  int alive = 0;    // job threads started and not yet ended
  int idle = 0;     // job threads waiting for a job
  int queued = 0;   // jobs waiting in the queue
  int maximum = 0;
  int started = 0;  // job threads ever started
};
nv_thread_pool_stats nv_thread_pool_get_stats(nv_thread_pool* pool);

// Test hook: makes the n-th thread start from now fail (0 = none), so the
// creation failure paths can be exercised.
void nv_thread_pool_fail_thread_start_after(int n);

}  // namespace nvavsd
