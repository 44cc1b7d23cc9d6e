#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/timers/clock.h"
#include "platform/timers/timer_queue.h"

namespace {

// Counts callback runs and lets the test wait (in real time) for a number.
class Counter {
 public:
  void Hit() {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_count;
    m_cv.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_count >= n; });
  }
  int Get() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_count = 0;
};

// Waits (in real time) until the earliest blocked deadline is `deadline`.
bool NextDeadlineBecomes(const plat::TestClock& clock, uint64_t deadline) {
  for (int i = 0; i < 20000 && clock.NextDeadline() != deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return clock.NextDeadline() == deadline;
}

TEST(TestClock, DrivesThirtySecondSleepInMilliseconds) {
  plat::TestClock clock;
  uint64_t start = plat::TickCount64();
  auto wallStart = plat::WallNow();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    plat::SleepMs(30000);
    woke = true;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.NextDeadline(), start + 30000);
  clock.Advance(29999);
  EXPECT_FALSE(woke.load());
  clock.Advance(1);
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(plat::TickCount64(), start + 30000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(plat::WallNow() - wallStart).count(), 30000);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(TestClock, WaitUntilEndsOnPredicateOrDeadline) {
  plat::TestClock clock;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::atomic<int> results{-1};

  std::thread t([&] {
    std::unique_lock<std::mutex> lock(m);
    results = plat::WaitFor(lock, cv, 60000, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    std::lock_guard<std::mutex> g(m);
    flag = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(results.load(), 1);

  flag = false;
  std::thread t2([&] {
    std::unique_lock<std::mutex> lock(m);
    results = plat::WaitFor(lock, cv, 60000, [&] { return flag; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(60000);
  t2.join();
  EXPECT_EQ(results.load(), 0);
}

TEST(TestClock, UninstallReturnsWaitsToRealClock) {
  std::atomic<bool> woke{false};
  std::thread t;
  {
    plat::TestClock clock;
    t = std::thread([&] {
      plat::SleepMs(5);
      woke = true;
    });
    ASSERT_TRUE(clock.WaitForWaiters(1));
  }
  t.join();  // ends on the real clock after the test clock went away
  EXPECT_TRUE(woke.load());
}

TEST(Clock, DeadlineArithmetic) {
  plat::TestClock clock(1000);
  EXPECT_EQ(plat::DeadlineAfter(0xFFFFFFFFu), plat::kNoDeadline);
  EXPECT_EQ(plat::DeadlineAfter(500), 1500u);
  EXPECT_EQ(plat::RemainingMs(1500), 500u);
  EXPECT_EQ(plat::RemainingMs(900), 0u);
  EXPECT_EQ(plat::RemainingMs(plat::kNoDeadline), 0xFFFFFFFFu);
  EXPECT_EQ(plat::TickCount(), 1000u);
}

TEST(TimerQueue, OneShotAndPeriodicOnTestClock) {
  plat::TestClock clock;
  Counter once, every;
  plat::TimerQueue q;
  q.Add(30000, 0, [&] { once.Hit(); });
  q.Add(60000, 60000, [&] { every.Hit(); });
  ASSERT_TRUE(clock.WaitForWaiters(1));

  clock.Advance(29999);
  EXPECT_EQ(once.Get(), 0);
  clock.Advance(1);
  ASSERT_TRUE(once.WaitFor(1));
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(60000 - (i == 1 ? 30000 : 0));
    ASSERT_TRUE(every.WaitFor(i));
  }
  EXPECT_EQ(once.Get(), 1);
  // The one-shot is gone, the periodic stays; the queue drops a one-shot
  // after its callback has returned, so a loaded machine may still be at it.
  for (int i = 0; i < 2000 && q.Count() != 1u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(q.Count(), 1u);
}

TEST(TimerQueue, MissedPeriodsFireOnce) {
  plat::TestClock clock;
  Counter c;
  plat::TimerQueue q;
  q.Add(1000, 1000, [&] { c.Hit(); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(3600 * 1000);  // an hour at once
  ASSERT_TRUE(c.WaitFor(1));
  EXPECT_TRUE(NextDeadlineBecomes(clock, clock.Now() + 1000));
}

TEST(TimerQueue, ChangeAndCancel) {
  plat::TestClock clock;
  Counter c;
  plat::TimerQueue q;
  auto id = q.Add(1000, 0, [&] { c.Hit(); });
  EXPECT_TRUE(q.Change(id, 5000, 0));
  EXPECT_TRUE(NextDeadlineBecomes(clock, clock.Now() + 5000));
  clock.Advance(5000);
  ASSERT_TRUE(c.WaitFor(1));

  auto id2 = q.Add(100, 100, [&] { c.Hit(); });
  EXPECT_TRUE(q.Cancel(id2, true));
  EXPECT_FALSE(q.Cancel(id2, true));
  EXPECT_FALSE(q.Change(id2, 1, 1));
  EXPECT_FALSE(q.Cancel(12345678, false));
  clock.Advance(1000);
  EXPECT_EQ(c.Get(), 1);
}

TEST(TimerQueue, CancelWaitsForRunningCallbackAndMayCancelItself) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false, finished = false;
  plat::TimerQueue q;
  auto id = q.Add(1, 0, [&] {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return entered; });
    release = true;
    cv.notify_all();
  }
  q.Cancel(id, true);  // may find the one-shot already gone
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(finished);
  }

  Counter self;
  plat::TimerQueue::TimerId selfId = 0;
  std::mutex idMutex;
  std::unique_lock<std::mutex> idLock(idMutex);
  selfId = q.Add(1, 1, [&] {
    std::lock_guard<std::mutex> g(idMutex);
    EXPECT_TRUE(q.Cancel(selfId, true));  // no deadlock on its own callback
    self.Hit();
  });
  idLock.unlock();
  ASSERT_TRUE(self.WaitFor(1));
  EXPECT_EQ(q.Count(), 0u);
}

TEST(TimerQueue, SlowCallbackDoesNotDelayOtherTimers) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  Counter fast;
  // Declared last, so its destructor waits for the callbacks before what
  // they use goes away.
  plat::TimerQueue q;
  q.Add(1, 0, [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
  });
  q.Add(2, 0, [&] { fast.Hit(); });
  EXPECT_TRUE(fast.WaitFor(1));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
