#include "ondemand/nvstrods/policy_changes.h"

#include "foundation/policy/oid_text.h"
#include "foundation/trace/trace.h"

namespace velmoran::nvstrods {

namespace {

// "The settings have been changed..." once, for a setting outside the scan
// client's table seen before any of its entries.
void TraceSettingsChange(const std::vector<std::string>& changed) {
  for (const std::string& oid : changed) {
    if (program::FirstRowReaching(scanclient::kScanClientPolicyRows, oid) != nullptr) return;
    if (policy::OidBelow(oid, oid::kProductSettings)) {
      NVTRACE("", TRACE_INFO, 1, "The settings have been changed...\n");
      return;
    }
  }
}

}  // namespace

void ApplyScanClientChange(const std::vector<std::string>& changed, scanclient::IScanClientFollowUp& steps) {
  constexpr scanclient::FollowUpTrace kScanClientTrace{"", 1};
  scanclient::RunScanClientFollowUp(program::FlagsOf(scanclient::kScanClientPolicyRows, changed), steps,
                                    &kScanClientTrace);
}

void ApplyStopCommand(const std::function<void()>& stopScan) {
  NVTRACE("", TRACE_INFO, 1, "Got command to stop manual scanning\n");
  if (stopScan) stopScan();
}

void OnPolicyChanged(HNVMAMSG message, program::PartList& parts) {
  NVTRACE("", TRACE_INFO, 1, "OnPolicyChanged()\n");
  TraceSettingsChange(program::DeliverPolicyChange(message, parts, {"", 1, 2}));
}

}  // namespace velmoran::nvstrods
