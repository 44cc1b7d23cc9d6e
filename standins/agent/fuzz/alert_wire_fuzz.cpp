// Alert records as the alert handler receives them.
#include <cstddef>
#include <cstdint>

#include "standins/agent/alert_wire.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvma_alert::WireAlert a;
  if (nvma_alert::ParseWireAlert(data, size, a)) {
    auto again = nvma_alert::EncodeWireAlert(a);
    nvma_alert::WireAlert b;
    if (!nvma_alert::ParseWireAlert(again.data(), again.size(), b)) __builtin_trap();
  }
  return 0;
}
