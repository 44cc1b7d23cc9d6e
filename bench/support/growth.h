#pragma once
// Growth of a cost with the size of its input: one shape of input made at
// 1 KB, 10 KB, 100 KB and 1 MB, the work timed on each (the best of a few
// runs), and one line per size with the time and the time per KB. A cost
// linear in the input keeps the time per KB flat; the last column is the
// time per KB against that of the smallest size that took a measurable time.
// Header-only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velmoran::bench {

inline constexpr size_t kGrowthSizes[] = {1000, 10'000, 100'000, 1'000'000};

// `make(size)` gives an input of about `size` bytes; `work(input)` is timed
// `runs` times on it and the best run is kept. Prints a table headed by
// `shape`; returns the per-KB time at 1 MB against the one at 1 KB.
inline double PrintGrowth(const char* shape, const std::function<std::string(size_t)>& make,
                          const std::function<void(const std::string&)>& work, int runs = 5) {
  std::printf("  %-44s %10s %12s %12s %8s\n", shape, "bytes", "ms", "us per KB", "x 1 KB");
  double base = 0, last = 0;
  for (size_t size : kGrowthSizes) {
    const std::string input = make(size);
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      work(input);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double perKb = best * 1e6 / (static_cast<double>(input.size()) / 1000.0);
    if (base == 0) base = perKb;
    last = perKb / base;
    std::printf("  %-44s %10zu %12.3f %12.3f %8.2f\n", "", input.size(), best * 1e3, perKb, last);
  }
  return last;
}

}  // namespace velmoran::bench
