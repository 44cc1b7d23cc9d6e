#include "platform/kobj/kobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "platform/timers/clock.h"

namespace {

using plat::Handle;

// Closes the handles of a test when it ends.
struct Handles {
  std::vector<Handle> list;
  Handle operator()(Handle h) {
    list.push_back(h);
    return h;
  }
  ~Handles() {
    for (Handle h : list) plat::CloseHandle(h);
  }
};

TEST(Events, StatesAndResets) {
  Handles hs;
  struct Case {
    bool manual, initial;
    DWORD first, second;  // two waits with time-out 0
  } cases[] = {
      {true, true, WAIT_OBJECT_0, WAIT_OBJECT_0},
      {false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
      {true, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
      {false, false, WAIT_TIMEOUT, WAIT_TIMEOUT},
  };
  for (const auto& c : cases) {
    Handle e = hs(plat::CreateEvent(c.manual, c.initial));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(plat::WaitForSingle(e, 0), c.first) << c.manual << c.initial;
    EXPECT_EQ(plat::WaitForSingle(e, 0), c.second) << c.manual << c.initial;
    EXPECT_TRUE(plat::SetEvent(e));
    EXPECT_EQ(plat::WaitForSingle(e, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(plat::ResetEvent(e));
    EXPECT_EQ(plat::WaitForSingle(e, 0), WAIT_TIMEOUT);
  }
}

TEST(Waits, BadArgumentsFail) {
  Handles hs;
  Handle e = hs(plat::CreateEvent(true, true));
  Handle bogus = reinterpret_cast<Handle>(uintptr_t{0x123456789});
  std::vector<Handle> many(65, e);
  struct Case {
    const char* what;
    DWORD count;
    const Handle* handles;
    bool all;
    DWORD error;
  } cases[] = {
      {"null handle", 1, &many[0] + 0, false, 0},
      {"zero count", 0, many.data(), false, ERROR_INVALID_PARAMETER},
      {"65 handles", 65, many.data(), false, ERROR_INVALID_PARAMETER},
      {"same object twice in wait-all", 2, many.data(), true, ERROR_INVALID_PARAMETER},
  };
  Handle nullHandle = nullptr;
  cases[0].handles = &nullHandle;
  cases[0].error = ERROR_INVALID_HANDLE;
  for (const auto& c : cases) {
    EXPECT_EQ(plat::WaitForMultiple(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(plat::GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(plat::WaitForSingle(bogus, 0), WAIT_FAILED);
  // The same object twice is fine for wait-any.
  EXPECT_EQ(plat::WaitForMultiple(2, many.data(), false, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(plat::SetEvent(bogus));
  EXPECT_FALSE(plat::ReleaseMutex(e));  // wrong kind
}

TEST(Handles, CloseAndDuplicate) {
  Handle e = plat::CreateEvent(true, false);
  Handle d = plat::DuplicateHandle(e);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, e);
  EXPECT_TRUE(plat::CloseHandle(e));
  EXPECT_FALSE(plat::CloseHandle(e));
  EXPECT_EQ(plat::WaitForSingle(e, 0), WAIT_FAILED);
  // The object lives on through the duplicate, and a reused slot does not
  // revive the stale handle.
  Handle other = plat::CreateEvent(true, true);
  EXPECT_EQ(plat::WaitForSingle(e, 0), WAIT_FAILED);
  EXPECT_TRUE(plat::SetEvent(d));
  EXPECT_EQ(plat::WaitForSingle(d, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(plat::CloseHandle(d));
  EXPECT_TRUE(plat::CloseHandle(other));
  EXPECT_FALSE(plat::CloseHandle(nullptr));
}

TEST(Handles, UniqueHandleClosesWhatItOwns) {
  auto closed = [](Handle h) { return plat::WaitForSingle(h, 0) == WAIT_FAILED; };
  Handle a = plat::CreateEvent(true, true), b = plat::CreateEvent(true, true), c = plat::CreateEvent(true, true);
  Handle d = plat::DuplicateHandle(c);
  {
    plat::UniqueHandle first(a);
    plat::UniqueHandle moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);
    plat::UniqueHandle other(b);
    other = std::move(moved);  // closes b, takes a
    EXPECT_TRUE(closed(b));
    EXPECT_EQ(other.get(), a);
    EXPECT_FALSE(closed(a));
    other.reset(c);  // closes a
    EXPECT_TRUE(closed(a));
    EXPECT_EQ(other.release(), c);
    EXPECT_FALSE(other);
    other.reset(d);
  }
  // The released handle stays open; the last one went with its owner.
  EXPECT_TRUE(closed(d));
  EXPECT_FALSE(closed(c));
  EXPECT_TRUE(plat::CloseHandle(c));
}

TEST(Waits, AnyTakesLowestSignalledIndex) {
  Handles hs;
  Handle a = hs(plat::CreateEvent(false, false));
  Handle b = hs(plat::CreateEvent(false, true));
  Handle c = hs(plat::CreateEvent(false, true));
  Handle set[] = {a, b, c};
  EXPECT_EQ(plat::WaitForMultiple(3, set, false, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(plat::WaitForMultiple(3, set, false, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(plat::WaitForMultiple(3, set, false, 0), WAIT_TIMEOUT);
}

TEST(Waits, AllTakesNothingUntilEverythingIsSignalled) {
  Handles hs;
  Handle ev = hs(plat::CreateEvent(false, true));
  Handle sem = hs(plat::CreateSemaphore(1, 5));
  Handle mtx = hs(plat::CreateMutex(false));
  Handle gate = hs(plat::CreateEvent(true, false));
  Handle set[] = {ev, sem, mtx, gate};
  EXPECT_EQ(plat::WaitForMultiple(4, set, true, 0), WAIT_TIMEOUT);
  // Nothing was consumed by the failed attempt.
  EXPECT_EQ(plat::WaitForSingle(ev, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(plat::SetEvent(ev));
  std::thread other([&] { EXPECT_EQ(plat::WaitForSingle(mtx, 0), WAIT_OBJECT_0); });  // not owned by us
  other.join();  // its thread ended: the mutex is now abandoned

  DWORD result = WAIT_FAILED;
  std::thread waiter([&] { result = plat::WaitForMultiple(4, set, true, INFINITE); });
  plat::SetEvent(gate);
  waiter.join();
  EXPECT_EQ(result, WAIT_ABANDONED_0 + 2);
  EXPECT_EQ(plat::WaitForSingle(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(plat::WaitForSingle(sem, 0), WAIT_TIMEOUT);
}

TEST(Mutexes, OwnershipRecursionAndAbandonment) {
  Handles hs;
  Handle m = hs(plat::CreateMutex(true));
  EXPECT_EQ(plat::WaitForSingle(m, 0), WAIT_OBJECT_0);  // recursive for the owner
  std::thread([&] {
    EXPECT_EQ(plat::WaitForSingle(m, 0), WAIT_TIMEOUT);
    EXPECT_FALSE(plat::ReleaseMutex(m));
  }).join();
  EXPECT_TRUE(plat::ReleaseMutex(m));
  EXPECT_TRUE(plat::ReleaseMutex(m));
  EXPECT_FALSE(plat::ReleaseMutex(m));

  // An owner thread that ends without releasing abandons it; the next taker
  // hears so once and then owns it normally.
  Handle e = hs(plat::CreateEvent(true, false));
  std::thread([&] { EXPECT_EQ(plat::WaitForSingle(m, 0), WAIT_OBJECT_0); }).join();
  Handle set[] = {e, m};
  EXPECT_EQ(plat::WaitForMultiple(2, set, false, 0), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(plat::ReleaseMutex(m));
  EXPECT_EQ(plat::WaitForSingle(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(plat::ReleaseMutex(m));
}

TEST(Mutexes, BlockedWaiterTakesOverOnRelease) {
  Handles hs;
  Handle m = hs(plat::CreateMutex(true));
  std::atomic<DWORD> got{WAIT_FAILED};
  std::thread t([&] {
    got = plat::WaitForSingle(m, INFINITE);
    plat::ReleaseMutex(m);
  });
  EXPECT_TRUE(plat::ReleaseMutex(m));
  t.join();
  EXPECT_EQ(got.load(), WAIT_OBJECT_0);
}

TEST(Semaphores, CountsAndMaximum) {
  Handles hs;
  EXPECT_EQ(plat::CreateSemaphore(3, 2), nullptr);
  EXPECT_EQ(plat::CreateSemaphore(0, 0), nullptr);
  Handle s = hs(plat::CreateSemaphore(1, 3));
  LONG prev = -1;
  EXPECT_TRUE(plat::ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(plat::ReleaseSemaphore(s, 1, &prev));  // would pass 3
  EXPECT_FALSE(plat::ReleaseSemaphore(s, 0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::WaitForSingle(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingle(s, 0), WAIT_TIMEOUT);
}

TEST(Threads, ExitCodeAndTermination) {
  Handles hs;
  Handle go = hs(plat::CreateEvent(true, false));
  DWORD tid = 0;
  Handle t = hs(plat::CreateThread(
      [&] {
        plat::WaitForSingle(go, INFINITE);
        return DWORD{5};
      },
      &tid));
  ASSERT_NE(t, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_EQ(plat::GetThreadId(t), tid);
  DWORD code = 0;
  EXPECT_TRUE(plat::GetExitCodeThread(t, &code));
  EXPECT_EQ(code, plat::STILL_ACTIVE);
  EXPECT_EQ(plat::WaitForSingle(t, 0), WAIT_TIMEOUT);
  plat::SetEvent(go);
  EXPECT_EQ(plat::WaitForSingle(t, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(plat::GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 5u);

  // Termination signals the handle at once; the body runs on and its own
  // result is dropped.
  Handle release = hs(plat::CreateEvent(true, false));
  Handle finished = hs(plat::CreateEvent(true, false));
  Handle stuck = hs(plat::CreateThread([release, finished] {
    plat::WaitForSingle(release, INFINITE);
    plat::SetEvent(finished);
    return DWORD{7};
  }));
  EXPECT_TRUE(plat::TerminateThread(stuck, 0xFFFFFFFFu));
  EXPECT_TRUE(plat::IsThreadTerminated(stuck));
  EXPECT_EQ(plat::WaitForSingle(stuck, 0), WAIT_OBJECT_0);
  plat::SetEvent(release);
  EXPECT_EQ(plat::WaitForSingle(finished, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(plat::GetExitCodeThread(stuck, &code));
  EXPECT_EQ(code, 0xFFFFFFFFu);
}

TEST(Waits, TestClockDrivesTimeouts) {
  plat::TestClock clock;
  Handles hs;
  Handle e = hs(plat::CreateEvent(true, false));
  Handle s = hs(plat::CreateSemaphore(0, 1));
  std::atomic<DWORD> single{12345}, multi{12345};
  std::thread t1([&] { single = plat::WaitForSingle(e, 30000); });
  std::thread t2([&] {
    Handle set[] = {e, s};
    multi = plat::WaitForMultiple(2, set, true, 60000);
  });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(30000);
  t1.join();
  EXPECT_EQ(single.load(), WAIT_TIMEOUT);
  plat::SetEvent(e);  // half of the wait-all
  clock.Advance(29999);
  EXPECT_EQ(multi.load(), 12345u);
  clock.Advance(1);
  t2.join();
  EXPECT_EQ(multi.load(), WAIT_TIMEOUT);
}

TEST(WaitableTimers, OneShotPeriodicAndCancel) {
  plat::TestClock clock;
  Handles hs;
  Handle once = hs(plat::CreateWaitableTimer(true));
  Handle every = hs(plat::CreateWaitableTimer(false));
  EXPECT_TRUE(plat::SetWaitableTimer(once, 60000, 0));
  EXPECT_TRUE(plat::SetWaitableTimer(every, 1000, 1000));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForWaiters(1));  // the timer scheduler
    EXPECT_EQ(plat::WaitForSingle(every, 0), WAIT_TIMEOUT);
    clock.Advance(1000);
    EXPECT_EQ(plat::WaitForSingle(every, INFINITE), WAIT_OBJECT_0);
  }
  EXPECT_EQ(plat::WaitForSingle(once, 0), WAIT_TIMEOUT);
  clock.Advance(57000);
  EXPECT_EQ(plat::WaitForSingle(once, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(plat::WaitForSingle(once, 0), WAIT_OBJECT_0);  // manual reset stays
  EXPECT_TRUE(plat::CancelWaitableTimer(every));
  plat::WaitForSingle(every, 0);
  clock.Advance(5000);
  EXPECT_EQ(plat::WaitForSingle(every, 0), WAIT_TIMEOUT);
}

TEST(Concurrency, AutoResetReleasesOneWaiterPerSet) {
  Handles hs;
  Handle ev = hs(plat::CreateEvent(false, false));
  Handle done = hs(plat::CreateSemaphore(0, 100));
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      EXPECT_EQ(plat::WaitForSingle(ev, INFINITE), WAIT_OBJECT_0);
      ++woken;
      plat::ReleaseSemaphore(done, 1);
    });
  }
  for (int i = 0; i < 8; ++i) {
    plat::SetEvent(ev);
    EXPECT_EQ(plat::WaitForSingle(done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(woken.load(), i + 1);
  }
  for (auto& t : ts) t.join();
}

TEST(Concurrency, MutexAndSemaphoreUnderContention) {
  Handles hs;
  Handle m = hs(plat::CreateMutex(false));
  Handle items = hs(plat::CreateSemaphore(0, 1000000));
  Handle stop = hs(plat::CreateEvent(true, false));
  int counter = 0;  // guarded by m
  std::atomic<int> consumed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        ASSERT_EQ(plat::WaitForSingle(m, INFINITE), WAIT_OBJECT_0);
        ++counter;
        plat::ReleaseMutex(m);
        plat::ReleaseSemaphore(items, 1);
      }
    });
    ts.emplace_back([&] {
      Handle set[] = {stop, items};
      while (plat::WaitForMultiple(2, set, false, INFINITE) == WAIT_OBJECT_0 + 1) ++consumed;
    });
  }
  for (size_t i = 0; i < ts.size(); i += 2) ts[i].join();
  while (consumed.load() < 2000) plat::SleepMs(1);
  plat::SetEvent(stop);
  for (size_t i = 1; i < ts.size(); i += 2) ts[i].join();
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(consumed.load(), 2000);
}

}  // namespace
