#pragma once
// nv_thread_pool: a small pool of job threads with a queue of jobs. It starts
// a few threads, adds one while work waits and no idle thread is left (up to
// the maximum), and on shutdown lets every thread finish its current job,
// discards the queued ones and joins the threads.
//
// The scan server runs its scan transactions (initial min(5, N), maximum N)
// and its database updates (1, 1) on such pools.
//
// Peers: a job may be queued for a peer (peer_shares.h: the account or
// address of the client it serves; 0 the mail path's). With a peer share
// set, the threads are shares of the peers: a peer runs no more than its
// share of jobs at once and the peers other than the mail path's leave
// kPoolThreadsForMailPath threads to it, even while threads are idle; a
// thread that becomes free takes the queued job that the shares serve next
// (the mail path's first, then the peer that runs the fewest). A job that
// may run does not wait while a thread is idle.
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
// Default of the setting Pool Share per Peer (percent): a peer runs no more
// than half of the pool's jobs at once, so one account or host cannot keep
// the others from a thread.
constexpr uint32_t kDefaultPoolSharePerPeer = 50;
// The threads peers other than the mail path's leave to it (with a share
// set; fewer in a pool of fewer threads, so each peer still gets one).
constexpr uint32_t kPoolThreadsForMailPath = 1;
// A peer's share, in percent of the maximum threads: a peer that runs
// max(1, maximum * percent / 100) jobs gets no further thread. 0, or 100
// and more: no share (queued jobs run in queuing order, whoever sends them).
// Set before jobs are queued.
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
