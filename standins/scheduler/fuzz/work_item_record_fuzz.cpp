// Reads the input as a work-item record; what it accepts must keep its
// bounds, write back to the same bytes, and give start times that lie ahead.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "standins/scheduler/next_run.h"
#include "standins/scheduler/work_items.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran::scheduler;
  WorkItem item;
  if (!DecodeWorkItem(std::span<const uint8_t>(data, size), item)) return 0;
  for (const std::string* s : {&item.comment, &item.application, &item.parameters, &item.workingDirectory}) {
    if (!IsValidText(*s)) std::abort();
  }
  if (!item.account.empty() || (!item.application.empty() && item.application[0] != '/')) std::abort();
  if (EncodeWorkItem(item) != std::vector<uint8_t>(data, data + size)) std::abort();
  if (item.trigger) {
    if (CheckTrigger(*item.trigger) != S_OK) std::abort();
    const time_t after = 1'800'000'000;
    const auto next = NextRunTime(*item.trigger, after);
    if (next && *next <= after) std::abort();
  }
  return 0;
}
