#include "ondemand/nvstrods/policy_changes.h"

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"

namespace velmoran::nvstrods {

namespace {

bool InSettings(const std::string& changed) {
  const std::string prefix = std::string(oid::kProductSettings) + ".";
  return changed.compare(0, prefix.size(), prefix) == 0;
}

// "The settings have been changed..." once, for a setting outside the scan
// client's table seen before any of its entries.
void TraceSettingsChange(const std::vector<std::string>& changed) {
  for (const std::string& oid : changed) {
    if (scanclient::FindScanClientPolicyRow(oid) != nullptr) return;
    if (InSettings(oid)) {
      NVTRACE("", TRACE_INFO, 1, "The settings have been changed...\n");
      return;
    }
  }
}

}  // namespace

std::vector<program::PolicyOid> ScanClientPolicyOids() {
  std::vector<program::PolicyOid> oids;
  for (std::string_view oid : scanclient::ScanClientPolicyOids()) oids.push_back({std::string(oid), false});
  return oids;
}

std::vector<program::PolicyOid> StopCommandOids() {
  return {{oid::kOdsStopSignal, false}, {oid::kOdsExStopSignal, false}};
}

void ApplyScanClientChange(const std::vector<std::string>& changed, scanclient::IScanClientFollowUp& steps) {
  scanclient::ScanClientChange change;
  for (const std::string& oid : changed)
    if (const auto* row = scanclient::FindScanClientPolicyRow(oid)) change.add(row->reaction);
  constexpr scanclient::FollowUpTrace kScanClientTrace{"", 1};
  scanclient::RunScanClientFollowUp(change, steps, &kScanClientTrace);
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
