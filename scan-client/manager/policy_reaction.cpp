#include "scan-client/manager/policy_reaction.h"

#include "foundation/trace/trace.h"

namespace velmoran::scanclient {

namespace {

void TraceStep(const FollowUpTrace* trace, const char* text) {
  if (trace) NVTRACE(trace->module, TRACE_INFO, trace->level, "%s", text);
}

}  // namespace

void RunScanClientFollowUp(uint32_t flags, IScanClientFollowUp& steps, const FollowUpTrace* trace) {
  if (flags & kUpdateErrorActions) {
    TraceStep(trace, "Updating SRC_ERROR action table...\n");
    steps.UpdateErrorActions();
  }
  const bool options = (flags & kUpdateOptions) != 0;
  if (options) {
    TraceStep(trace, "Updating NVCIP Params...\n");
    steps.UpdateParams();
  }
  if (options || (flags & kUpdateServers)) {
    TraceStep(trace, "Updating Server Pool...\n");
    steps.UpdateServers(options);
  }
}

}  // namespace velmoran::scanclient
