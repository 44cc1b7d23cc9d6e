// The job-thread pool: growth, limits, queueing past the maximum, the peers'
// shares, shutdown with queued jobs, and the shared file and string helpers.
#include "scan-server/net/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scan-server/net/server_utils.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

// Jobs that block until the test opens the gate.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  bool open = false;
  int running = 0;
  int finished = 0;

  static void Job(void* arg) {
    auto* g = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> l(g->lock);
    ++g->running;
    g->cv.notify_all();
    g->cv.wait(l, [&] { return g->open; });
    --g->running;
    ++g->finished;
    g->cv.notify_all();
  }
  // Waits until n jobs run at once (a safety limit only).
  bool waitRunning(int n) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return running >= n; });
  }
  bool waitFinished(int n) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return finished >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> l(lock);
    open = true;
    cv.notify_all();
  }
};

// Opens the gate and destroys the pool on every way out of a test, so a
// failed assertion does not leave jobs blocked for ever.
struct PoolAndGate {
  nv_thread_pool* pool;
  Gate gate;
  explicit PoolAndGate(nv_thread_pool* p) : pool(p) {}
  ~PoolAndGate() {
    gate.release();
    nv_thread_pool_destroy(pool);
  }
};

// Waits until the pool's counts satisfy pred (a safety limit only).
template <typename P>
bool WaitStats(nv_thread_pool* pool, P pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred(nv_thread_pool_get_stats(pool))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(ThreadPool, StartsTheSmallerOfFiveAndTheMaximum) {
  for (auto sizes : {std::pair{5, 10}, std::pair{3, 3}}) {
    const int initial = sizes.first;
    nv_thread_pool* pool = nv_thread_pool_create(initial, sizes.second, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(nv_thread_pool_get_stats(pool).alive, initial);
    EXPECT_TRUE(WaitStats(pool, [&](const nv_thread_pool_stats& s) { return s.idle == initial; }));
    nv_thread_pool_destroy(pool);
  }
}

TEST(ThreadPool, GrowsWhileWorkWaitsUpToTheMaximum) {
  struct Case {
    int initial, maximum, busy, more, expectAlive;
  };
  // busy jobs are started one after the other until each runs; then `more`
  // jobs are queued while every thread is busy.
  for (Case c : {Case{5, 10, 5, 2, 7}, Case{5, 10, 10, 3, 10}, Case{3, 3, 3, 5, 3}}) {
    SCOPED_TRACE(testing::Message() << c.maximum << " " << c.busy << "+" << c.more);
    PoolAndGate pg(nv_thread_pool_create(c.initial, c.maximum, 0));
    nv_thread_pool* pool = pg.pool;
    Gate& gate = pg.gate;
    ASSERT_TRUE(WaitStats(pool, [&](const nv_thread_pool_stats& s) { return s.idle == c.initial; }));
    for (int i = 0; i < c.busy; ++i) {
      ASSERT_NE(nv_thread_pool_queue(pool, Gate::Job, &gate), nullptr);
      ASSERT_TRUE(gate.waitRunning(i + 1));
      // Threads that woke for the job and found none go back to waiting
      // before the next job comes.
      int idle = std::max(c.initial - (i + 1), 0);
      ASSERT_TRUE(WaitStats(pool, [&](const nv_thread_pool_stats& s) { return s.idle == idle; }));
    }
    for (int i = 0; i < c.more; ++i) ASSERT_NE(nv_thread_pool_queue(pool, Gate::Job, &gate), nullptr);
    int runningAtOnce = std::min(c.busy + c.more, c.maximum);
    ASSERT_TRUE(gate.waitRunning(runningAtOnce));
    nv_thread_pool_stats s = nv_thread_pool_get_stats(pool);
    EXPECT_EQ(s.alive, c.expectAlive);
    EXPECT_EQ(s.started, c.expectAlive);
    EXPECT_EQ(s.queued, c.busy + c.more - runningAtOnce);
    // The waiting jobs run on the threads that become free.
    gate.release();
    EXPECT_TRUE(gate.waitFinished(c.busy + c.more));
    EXPECT_LE(nv_thread_pool_get_stats(pool).started, c.maximum);
  }
}

TEST(ThreadPool, NeverMoreThreadsThanTheMaximum) {
  PoolAndGate pg(nv_thread_pool_create(2, 6, 0));
  for (int i = 0; i < 40; ++i) nv_thread_pool_queue(pg.pool, Gate::Job, &pg.gate);
  ASSERT_TRUE(pg.gate.waitRunning(6));
  EXPECT_EQ(nv_thread_pool_get_stats(pg.pool).started, 6);
  pg.gate.release();
  EXPECT_TRUE(pg.gate.waitFinished(40));
  EXPECT_EQ(nv_thread_pool_get_stats(pg.pool).started, 6);
}

TEST(ThreadPool, ShutdownFinishesRunningJobsAndDiscardsQueuedOnes) {
  nv_thread_pool* pool = nv_thread_pool_create(2, 2, 0);
  Gate gate;
  for (int i = 0; i < 6; ++i) nv_thread_pool_queue(pool, Gate::Job, &gate);
  ASSERT_TRUE(gate.waitRunning(2));
  EXPECT_EQ(nv_thread_pool_shutdown(pool), 0);
  std::thread joiner([&] { nv_thread_pool_join(pool); });
  gate.release();
  joiner.join();
  EXPECT_EQ(gate.finished, 2);
  EXPECT_EQ(nv_thread_pool_get_stats(pool).alive, 0);
  EXPECT_EQ(nv_thread_pool_get_stats(pool).queued, 4);
  nv_thread_pool_destroy(pool);  // frees the queued jobs without running them
  EXPECT_EQ(gate.finished, 2);
}

TEST(ThreadPool, JoinWaitsForTheShutdownToBeRaised) {
  nv_thread_pool* pool = nv_thread_pool_create(3, 3, 0);
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    nv_thread_pool_join(pool);
    joined = true;
  });
  ASSERT_TRUE(WaitStats(pool, [](const nv_thread_pool_stats& s) { return s.idle == 3; }));
  EXPECT_FALSE(joined.load());
  nv_thread_pool_shutdown(pool);
  joiner.join();
  EXPECT_TRUE(joined.load());
  EXPECT_EQ(nv_thread_pool_get_stats(pool).alive, 0);
  nv_thread_pool_destroy(pool);
}

TEST(ThreadPool, MissingArgumentsAndFailedThreadStarts) {
  EXPECT_EQ(nv_thread_pool_queue(nullptr, Gate::Job, nullptr), nullptr);
  EXPECT_EQ(nv_thread_pool_shutdown(nullptr), -1);
  EXPECT_EQ(nv_thread_pool_join(nullptr), -1);
  nv_thread_pool_destroy(nullptr);

  nv_thread_pool_fail_thread_start_after(3);  // the third start fails
  nv_thread_pool* pool = nv_thread_pool_create(5, 10, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(nv_thread_pool_get_stats(pool).alive, 2);
  EXPECT_EQ(nv_thread_pool_queue(pool, nullptr, nullptr), nullptr);
  // The pool still works with the threads it has.
  Gate gate;
  gate.release();
  nv_thread_pool_queue(pool, Gate::Job, &gate);
  EXPECT_TRUE(gate.waitFinished(1));
  nv_thread_pool_destroy(pool);
}

TEST(ThreadPool, DestroyWithoutShutdownJoinsIdleThreads) {
  nv_thread_pool* pool = nv_thread_pool_create(4, 8, 0);
  Gate gate;
  gate.release();
  for (int i = 0; i < 20; ++i) nv_thread_pool_queue(pool, Gate::Job, &gate);
  EXPECT_TRUE(gate.waitFinished(20));
  nv_thread_pool_destroy(pool);
}

// Jobs of named peers ("a1" is peer a's first; peer m is the mail path's,
// 0), each running until the test lets it end; the names in the order the
// jobs started.
struct PeerJobs {
  struct Job {
    PeerJobs* jobs;
    std::string name;
  };
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> started;
  std::set<std::string> ended;
  std::list<Job> all;

  static void Run(void* arg) {
    auto* job = static_cast<Job*>(arg);
    PeerJobs& j = *job->jobs;
    std::unique_lock<std::mutex> l(j.lock);
    j.started.push_back(job->name);
    j.cv.notify_all();
    j.cv.wait(l, [&] { return j.ended.count(job->name) != 0; });
  }
  void queue(nv_thread_pool* pool, const std::string& name) {
    Job* job;
    {
      std::lock_guard<std::mutex> l(lock);
      job = &all.emplace_back(Job{this, name});
    }
    nv_thread_pool_queue_for(pool, name[0] == 'm' ? 0 : static_cast<uint64_t>(name[0]), Run, job);
  }
  // Waits until n jobs started (a safety limit only).
  bool waitStarted(size_t n) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return started.size() >= n; });
  }
  std::vector<std::string> startedNow() {
    std::lock_guard<std::mutex> l(lock);
    return started;
  }
  std::string startedAt(size_t i) {
    std::lock_guard<std::mutex> l(lock);
    return started.at(i);
  }
  void end(const std::string& name) {
    std::lock_guard<std::mutex> l(lock);
    ended.insert(name);
    cv.notify_all();
  }
  void endAll() {
    std::lock_guard<std::mutex> l(lock);
    for (const Job& job : all) ended.insert(job.name);
    cv.notify_all();
  }
};

// With a share (half of four threads here: two a peer; the others leave one
// to the mail path, peer "m"), a peer at its share waits even while threads
// are idle; a freed thread serves the mail path first, then the peer that
// runs the fewest, then the one served longest ago. Without a share the
// queued jobs run in their order. The first jobs start at once; then the
// jobs named in `ends` end one at a time, each letting one more start.
TEST(ThreadPool, PeersRunTheirShareAndTheFewestGoFirst) {
  struct Case {
    uint32_t share;  // percent
    std::vector<std::string> queued, first, ends, order;
  } cases[] = {
      {50,
       {"a1", "a2", "a3", "b1", "b2", "m1", "m2"},
       {"a1", "a2", "b1", "m1"},
       {"a1", "m1", "a2"},
       {"m2", "a3", "b2"}},
      {50, {"a1", "a2", "b1", "a3", "b2", "c1"}, {"a1", "a2", "b1"}, {"a1", "b1", "a2"}, {"c1", "b2", "a3"}},
      {0, {"a1", "a2", "a3", "a4", "a5", "b1"}, {"a1", "a2", "a3", "a4"}, {"a1", "a2"}, {"a5", "b1"}},
      {100, {"a1", "a2", "a3", "a4", "a5", "b1"}, {"a1", "a2", "a3", "a4"}, {"a1", "a2"}, {"a5", "b1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.share << "% " << c.queued.size());
    nv_thread_pool* pool = nv_thread_pool_create(4, 4, 0);
    nv_thread_pool_set_peer_share(pool, c.share);
    // Every thread waits for a job: each job that may run is handed to one.
    for (int i = 0; i < 3000 && nv_thread_pool_get_stats(pool).idle < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(nv_thread_pool_get_stats(pool).idle, 4);
    PeerJobs jobs;
    for (const std::string& name : c.queued) jobs.queue(pool, name);
    ASSERT_TRUE(jobs.waitStarted(c.first.size()));
    EXPECT_EQ(nv_thread_pool_get_stats(pool).queued, static_cast<int>(c.queued.size() - c.first.size()));
    const std::vector<std::string> first = jobs.startedNow();
    EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), std::set<std::string>(c.first.begin(), c.first.end()));
    for (size_t i = 0; i < c.ends.size(); ++i) {
      jobs.end(c.ends[i]);
      ASSERT_TRUE(jobs.waitStarted(c.first.size() + i + 1));
    }
    jobs.endAll();
    nv_thread_pool_destroy(pool);
    EXPECT_EQ(std::vector<std::string>(jobs.started.begin() + static_cast<long>(c.first.size()), jobs.started.end()),
              c.order);
  }
}

TEST(ServerUtils, AppendBounded) {
  struct Case {
    const char* start;
    const char* text;
    size_t size;
    const char* expect;
  };
  for (Case c : {Case{"abc", "defg", 5, "abcd"}, Case{"abcd", "x", 5, "abcd"}, Case{"", "xy", 5, "xy"},
                 Case{"a", "", 5, "a"}, Case{"ab", "cd", 5, "abcd"}}) {
    char buf[16] = {};
    std::strcpy(buf, c.start);
    append_bounded(buf, c.text, c.size);
    EXPECT_STREQ(buf, c.expect) << c.start << "+" << c.text;
  }
}

TEST(ServerUtils, Trim) {
  char a[] = "  \t x y \n ";
  char b[] = "  x";
  char c[] = "x  ";
  char d[] = " \t\n";
  EXPECT_STREQ(trim(a), "x y");
  EXPECT_STREQ(trim_left(b), "x");
  EXPECT_STREQ(trim_right(c), "x");
  EXPECT_STREQ(trim(d), "");
}

TEST(ServerUtils, DirectoriesAndDiskSpace) {
  velmoran::test::TempRoot root;
  std::string deep = (root / "a\\b/c").string();
  EXPECT_FALSE(is_directory(deep.c_str()));
  EXPECT_EQ(make_directory_path(deep.c_str()), 0);
  EXPECT_TRUE(is_directory((root / "a/b/c").string().c_str()));
  EXPECT_EQ(make_directory_path(deep.c_str()), 0);  // already there

  std::string file = (root / "file").string();
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(is_directory(file.c_str()));
  EXPECT_EQ(make_directory_path((file + "/sub").c_str()), -1);

  uint64_t freeKb = 0, totalKb = 0;
  EXPECT_TRUE(get_disk_space_kb(root.path().string().c_str(), &freeKb, &totalKb));
  EXPECT_GT(totalKb, 0u);
  EXPECT_LE(freeKb, totalKb);
  EXPECT_FALSE(get_disk_space_kb((root / "missing").string().c_str(), &freeKb, &totalKb));
}

TEST(ServerUtils, QuarantineFileName) {
  char buf[128];
  make_quarantine_file_name(buf, sizeof(buf), 0x1A2B, "/q", "eml");
  std::string s = buf;
  ASSERT_EQ(s.size(), std::strlen("/q/NVAVSyyyymmdd00001A2B.[eml]"));
  EXPECT_EQ(s.substr(0, 8), "/q/NVAVS");
  EXPECT_EQ(s.substr(16), "00001A2B.[eml]");
  make_quarantine_file_name(buf, sizeof(buf), 1, "/q", nullptr);
  EXPECT_EQ(std::string(buf).substr(16), "00000001.[]");
  char small[10];
  make_quarantine_file_name(small, sizeof(small), 1, "/q", "x");
  EXPECT_EQ(std::strlen(small), 9u);
}

}  // namespace
}  // namespace nvavsd
