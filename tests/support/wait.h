#pragma once
// Waits of tests on other threads and processes: Eventually polls a
// condition every few milliseconds of real time until it holds or the limit
// has passed. Waits of the code under test go through platform/timers'
// clock instead (a test clock drives them).
#include <chrono>
#include <thread>

namespace velmoran::test {

// True as soon as `pred()` is true; false when it still is not after `limit`.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace velmoran::test
