#pragma once
// The one clock of the process. Every wait, period and timer reads it, so a
// test can install a manual clock and drive 30 s, 60 s or hourly behaviour in
// milliseconds.
//
// Times on the clock are milliseconds of the tick counter (TickCount64). A
// deadline is an absolute tick value; kNoDeadline never passes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace plat {

// Milliseconds of the monotonic tick counter (the tick count).
uint64_t TickCount64();
inline uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

// Wall-clock time (moves with a test clock too).
std::chrono::system_clock::time_point WallNow();
// The same in whole seconds since 1970.
inline int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
}

// Sleeps on the clock (returns as soon as a test clock has advanced past the
// end).
void SleepMs(uint32_t ms);

constexpr uint64_t kNoDeadline = UINT64_MAX;
// The deadline `ms` from now; 0xFFFFFFFF (INFINITE) gives kNoDeadline.
uint64_t DeadlineAfter(uint32_t ms);
// Milliseconds left until `deadline` (0 once passed, 0xFFFFFFFF for none).
uint32_t RemainingMs(uint64_t deadline);

// A manual clock for tests. While an object exists, TickCount64/WallNow read
// it and every timed wait of the process (SleepMs, WaitUntil, object waits,
// timer queues) ends only when Advance/Set moves it past the wait's deadline.
// Install it before starting the code under test; waits already running on
// the real clock keep their real time-outs. One at a time per process.
class TestClock {
 public:
  // Starts at the current real tick and wall time unless told otherwise.
  TestClock();
  explicit TestClock(uint64_t startTick);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  void Advance(uint64_t ms);
  void SetWall(std::chrono::system_clock::time_point wall);
  uint64_t Now() const;

  // Timed waits currently blocked on this clock (waits without a deadline are
  // not counted).
  size_t Waiters() const;
  // Blocks (in real time, at most `realLimit`) until at least `n` timed waits
  // are blocked on the clock, so a test advances only once the code under test
  // waits. False when the limit passed first.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds realLimit = std::chrono::seconds(20)) const;
  // The earliest deadline of the blocked waits (kNoDeadline when none).
  uint64_t NextDeadline() const;
  // Whether a blocked wait ends exactly at `deadline` (a test tells one
  // thread's wait from those of others).
  bool WaitingUntil(uint64_t deadline) const;
};

namespace detail {
// Something a test clock wakes when it moves (a blocked timed wait).
class ClockWaker {
 public:
  virtual ~ClockWaker() = default;
  virtual void Wake() = 0;
  uint64_t m_deadline = kNoDeadline;
};
bool TestClockOn();
void AddWaker(const std::shared_ptr<ClockWaker>& waker);
void RemoveWaker(const ClockWaker* waker);

// Wakes a caller's condition variable; Kill() makes it inert before the
// caller's mutex or condition variable may go away.
class CvWaker final : public ClockWaker {
 public:
  CvWaker(std::mutex* m, std::condition_variable* cv) : m_userMutex(m), m_cv(cv) {}
  void Wake() override;
  void Kill();

 private:
  std::mutex m_guard;
  bool m_alive = true;
  std::mutex* m_userMutex;
  std::condition_variable* m_cv;
};

inline std::chrono::steady_clock::time_point SteadyPoint(uint64_t deadline) {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline));
}
}  // namespace detail

// Waits on `cv` (with `lock` held on its mutex) until `pred()` holds or the
// deadline passes on the process clock. Returns pred() at the end. Whoever
// makes pred true notifies `cv` as usual.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadline, Pred pred) {
  for (;;) {
    if (pred()) return true;
    if (deadline == kNoDeadline) {
      cv.wait(lock);
      continue;
    }
    if (TickCount64() >= deadline) return pred();
    if (!detail::TestClockOn()) {
      cv.wait_until(lock, detail::SteadyPoint(deadline));
      continue;
    }
    auto waker = std::make_shared<detail::CvWaker>(lock.mutex(), &cv);
    waker->m_deadline = deadline;
    detail::AddWaker(waker);
    while (!pred() && detail::TestClockOn() && TickCount64() < deadline) cv.wait(lock);
    // The waker takes the caller's mutex when it fires: retire it unlocked.
    lock.unlock();
    waker->Kill();
    detail::RemoveWaker(waker.get());
    lock.lock();
  }
}

template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms, Pred pred) {
  return WaitUntil(lock, cv, DeadlineAfter(ms), pred);
}

}  // namespace plat
