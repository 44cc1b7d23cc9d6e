#include "setup/nvagmsei/messages.h"

#include <algorithm>

#include "foundation/trace/trace.h"
#include "setup/common/protocol.h"

namespace velmoran::setup::agent {

bool report_event(uint32_t id, char** out, int argc, const char* const* args) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_event()\n");
  if (!setup::report_event(id, out, std::min(argc, kMaxInserts), args)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Couldn't get string from language resource library\n");
    return false;
  }
  return true;
}

void SetLastErrorMessage(uint32_t id, const char* insert) {
  char* text = nullptr;
  const char* args[] = {insert};
  report_event(id, &text, insert != nullptr ? 1 : 0, args);
  setup::SetLastErrorText(text, setup::Allocation::Malloc);
}

}  // namespace velmoran::setup::agent
