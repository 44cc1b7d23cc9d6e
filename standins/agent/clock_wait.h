#pragma once
// Timed waits of the agent libraries, on the process clock (a test clock
// drives them).
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/timers/clock.h"

namespace nvma_clock {

template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms, Pred pred) {
  return plat::WaitFor(lock, cv, ms, pred);
}

}  // namespace nvma_clock
