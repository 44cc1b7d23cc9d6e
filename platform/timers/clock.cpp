#include "platform/timers/clock.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace plat {
namespace {

uint64_t RealTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// State of the installed test clock. The tick is atomic so readers take no
// lock; the waker list is guarded by g_mutex.
struct TestState {
  std::atomic<bool> on{false};
  std::atomic<uint64_t> tick{0};
  std::atomic<int64_t> wallOffsetMs{0};  // wall = real wall at install + offset
  std::chrono::system_clock::time_point wallBase;
  uint64_t tickBase = 0;
  std::mutex mutex;
  std::condition_variable changed;  // waker list changed (for WaitForWaiters)
  std::vector<std::shared_ptr<detail::ClockWaker>> wakers;
};

TestState& State() {
  static TestState* s = new TestState();  // lives for the whole process
  return *s;
}

void WakeAll() {
  auto& s = State();
  std::vector<std::shared_ptr<detail::ClockWaker>> snapshot;
  {
    std::lock_guard<std::mutex> g(s.mutex);
    snapshot = s.wakers;
  }
  for (auto& w : snapshot) w->Wake();
}

}  // namespace

uint64_t TickCount64() {
  auto& s = State();
  if (s.on.load(std::memory_order_acquire)) return s.tick.load(std::memory_order_acquire);
  return RealTick();
}

std::chrono::system_clock::time_point WallNow() {
  auto& s = State();
  if (s.on.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(s.mutex);
    return s.wallBase + std::chrono::milliseconds(s.tick.load() - s.tickBase) +
           std::chrono::milliseconds(s.wallOffsetMs.load());
  }
  return std::chrono::system_clock::now();
}

uint64_t DeadlineAfter(uint32_t ms) {
  if (ms == 0xFFFFFFFFu) return kNoDeadline;
  return TickCount64() + ms;
}

uint32_t RemainingMs(uint64_t deadline) {
  if (deadline == kNoDeadline) return 0xFFFFFFFFu;
  uint64_t now = TickCount64();
  if (now >= deadline) return 0;
  uint64_t left = deadline - now;
  return left >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<uint32_t>(left);
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  uint64_t deadline = DeadlineAfter(ms);
  if (!detail::TestClockOn() && deadline != kNoDeadline) {
    timespec ts{static_cast<time_t>(deadline / 1000), static_cast<long>((deadline % 1000) * 1000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    if (!detail::TestClockOn()) return;
  }
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  WaitUntil(lock, cv, deadline, [] { return false; });
}

TestClock::TestClock() : TestClock(RealTick()) {}

TestClock::TestClock(uint64_t startTick) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  s.tick.store(startTick);
  s.tickBase = startTick;
  s.wallBase = std::chrono::system_clock::now();
  s.wallOffsetMs.store(0);
  s.on.store(true, std::memory_order_release);
}

TestClock::~TestClock() {
  auto& s = State();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.on.store(false, std::memory_order_release);
  }
  // Blocked waits go back to the real clock.
  WakeAll();
}

void TestClock::Advance(uint64_t ms) {
  auto& s = State();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.tick.fetch_add(ms, std::memory_order_acq_rel);
  }
  WakeAll();
}

void TestClock::SetWall(std::chrono::system_clock::time_point wall) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  s.wallBase = wall;
  s.tickBase = s.tick.load();
  s.wallOffsetMs.store(0);
}

uint64_t TestClock::Now() const { return State().tick.load(); }

size_t TestClock::Waiters() const {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.wakers.size();
}

bool TestClock::WaitForWaiters(size_t n, std::chrono::milliseconds realLimit) const {
  auto& s = State();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, realLimit, [&] { return s.wakers.size() >= n; });
}

uint64_t TestClock::NextDeadline() const {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  uint64_t next = kNoDeadline;
  for (auto& w : s.wakers) next = std::min(next, w->m_deadline);
  return next;
}

bool TestClock::WaitingUntil(uint64_t deadline) const {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  for (auto& w : s.wakers)
    if (w->m_deadline == deadline) return true;
  return false;
}

namespace detail {

bool TestClockOn() { return State().on.load(std::memory_order_acquire); }

void AddWaker(const std::shared_ptr<ClockWaker>& waker) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  s.wakers.push_back(waker);
  s.changed.notify_all();
}

void RemoveWaker(const ClockWaker* waker) {
  auto& s = State();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = std::find_if(s.wakers.begin(), s.wakers.end(), [&](const auto& w) { return w.get() == waker; });
  if (it != s.wakers.end()) s.wakers.erase(it);
  s.changed.notify_all();
}

void CvWaker::Wake() {
  std::lock_guard<std::mutex> g(m_guard);
  if (!m_alive) return;
  std::lock_guard<std::mutex> u(*m_userMutex);
  m_cv->notify_all();
}

void CvWaker::Kill() {
  std::lock_guard<std::mutex> g(m_guard);
  m_alive = false;
}

}  // namespace detail
}  // namespace plat
