#pragma once
// Waits of tests on other threads and processes: Eventually polls a
// condition until it holds or the limit has passed. Waits of the code under
// test go through platform/timers' clock instead (a test clock drives them).
#include <algorithm>
#include <chrono>
#include <thread>

namespace velmoran::test {

// True as soon as `pred()` is true; false when it still is not after `limit`
// (checked once more at the limit). A cheap condition is checked every 10 ms;
// one that costs more (one that runs a program, such as nvmactl) waits three times
// its own time between checks, so that polling it takes at most a quarter of
// the time instead of a process after process.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto start = Clock::now();
    if (pred()) return true;
    const auto now = Clock::now();
    if (now >= end) return false;
    const Clock::duration pause = std::max<Clock::duration>(std::chrono::milliseconds(10), 3 * (now - start));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
  }
}

}  // namespace velmoran::test
