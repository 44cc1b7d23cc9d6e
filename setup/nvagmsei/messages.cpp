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

}  // namespace velmoran::setup::agent
