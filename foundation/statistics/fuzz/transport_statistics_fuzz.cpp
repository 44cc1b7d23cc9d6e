// The transport statistics record from outside bytes: reading never fails on
// 308 or more bytes, and writing it back gives the same bytes except for the
// forced terminator of the text.
#include <cstdint>
#include <cstring>

#include "foundation/statistics/transport_statistics.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tagTRANSPORT_STATISTICS s;
  const bool ok = ReadTransportStatistics(data, size, s);
  if (ok != (size >= kTransportStatisticsSize)) __builtin_trap();
  if (!ok) return 0;
  uint8_t back[kTransportStatisticsSize];
  WriteTransportStatistics(s, back);
  if (std::memcmp(back, data, kTransportStatisticsSize - 2) != 0) __builtin_trap();
  if (back[kTransportStatisticsSize - 1] != 0 || back[kTransportStatisticsSize - 2] != 0) __builtin_trap();
  (void)TransportInfectionText(s);
  return 0;
}
