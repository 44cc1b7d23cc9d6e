#include "scan-client/manager/policy_reaction.h"

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"

namespace velmoran::scanclient {

namespace {

constexpr ScanClientPolicyRow kScanClientPolicyRows[] = {
    {oid::kTalmireAddress, ScanClientReaction::Reconnect},
    {oid::kTalmirePort, ScanClientReaction::Reconnect},
    {oid::kSCIPLocalInteractionMode, ScanClientReaction::Options},
    {oid::kSCIPMaxSizeInMemoryData, ScanClientReaction::Options},
    {oid::kSCIPConnectionTimeout, ScanClientReaction::Options},
    {oid::kSCIPRestoreConnectionInterval, ScanClientReaction::Options},
    {oid::kSCIPWorkingDirectory, ScanClientReaction::Options},
    {oid::kQuarantineStoragePath, ScanClientReaction::Nothing},
    {oid::kScipErrorTable, ScanClientReaction::ErrorActions},
};

void TraceStep(const FollowUpTrace* trace, const char* text) {
  if (trace) NVTRACE(trace->module, TRACE_INFO, trace->level, "%s", text);
}

}  // namespace

std::vector<std::string_view> ScanClientPolicyOids() {
  std::vector<std::string_view> oids;
  for (const ScanClientPolicyRow& row : kScanClientPolicyRows) oids.emplace_back(row.oid);
  return oids;
}

const ScanClientPolicyRow* FindScanClientPolicyRow(std::string_view oid) {
  for (const ScanClientPolicyRow& row : kScanClientPolicyRows)
    if (oid == row.oid) return &row;
  return nullptr;
}

const ScanClientPolicyRow* FindScanClientPolicyRow(ZbPolicyVar changed, ZbPolicyVar scratch) {
  for (const ScanClientPolicyRow& row : kScanClientPolicyRows)
    if (ZbpSetOID(scratch, row.oid) == ZBP_OK && ZbpCompareOID(scratch, changed) == ZBP_OID_MATCH) return &row;
  return nullptr;
}

void ScanClientChange::add(ScanClientReaction reaction) {
  switch (reaction) {
    case ScanClientReaction::ErrorActions: errorActions = true; break;
    case ScanClientReaction::Options: options = true; break;
    case ScanClientReaction::Reconnect: reconnect = true; break;
    case ScanClientReaction::Nothing: break;
  }
}

void RunScanClientFollowUp(const ScanClientChange& change, IScanClientFollowUp& steps, const FollowUpTrace* trace) {
  if (change.errorActions) {
    TraceStep(trace, "Updating SRC_ERROR action table...\n");
    steps.UpdateErrorActions();
  }
  if (change.options) {
    TraceStep(trace, "Updating NVCIP Params...\n");
    steps.UpdateParams();
  }
  if (change.options || change.reconnect) {
    TraceStep(trace, "Updating Server Pool...\n");
    steps.UpdateServers(change.options);
  }
}

}  // namespace velmoran::scanclient
