#pragma once
// The one clock of the process. Every wait, period and timer reads it, so a
// test can install a manual clock and drive 30 s, 60 s or hourly behaviour in
// milliseconds.
#include <chrono>
#include <cstdint>

namespace plat {

// Milliseconds of the monotonic tick counter (the tick count).
uint64_t TickCount64();
inline uint32_t TickCount() { return static_cast<uint32_t>(TickCount64()); }

// Wall-clock time (moves with a test clock too).
std::chrono::system_clock::time_point WallNow();

// Sleeps on the clock (returns as soon as a test clock has advanced past the
// end).
void SleepMs(uint32_t ms);

}  // namespace plat
