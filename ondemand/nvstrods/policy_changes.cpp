#include "ondemand/nvstrods/policy_changes.h"

#include "foundation/policy/change_notification.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "scan-client/manager/policy_reaction.h"

namespace velmoran::nvstrods {

namespace {

// The scanner's own OIDs: the console's stop commands.
constexpr const char* kOdsStopOids[] = {oid::kOdsStopSignal, oid::kOdsExStopSignal};

bool IsStopCommand(const std::string& changed) {
  for (const char* stop : kOdsStopOids)
    if (changed == stop) return true;
  return false;
}

bool InSettings(const std::string& changed) {
  const std::string prefix = std::string(oid::kProductSettings) + ".";
  return changed.compare(0, prefix.size(), prefix) == 0;
}

// Carries the scan client's steps out through the reactions given.
class ReactionSteps : public scanclient::IScanClientFollowUp {
 public:
  explicit ReactionSteps(const PolicyReactions& reactions) : m_reactions(reactions) {}
  void UpdateErrorActions() override {
    if (m_reactions.updateErrorActions) m_reactions.updateErrorActions();
  }
  void UpdateParams() override {
    if (m_reactions.updateParams) m_reactions.updateParams();
  }
  void UpdateServers(bool paramsChanged) override {
    if (m_reactions.updateServers) m_reactions.updateServers(paramsChanged);
  }

 private:
  const PolicyReactions& m_reactions;
};

}  // namespace

PolicyDecision DecidePolicyReactions(const std::vector<std::string>& changedOids) {
  PolicyDecision d;
  bool tableEntrySeen = false, settingsTraced = false;
  for (const std::string& changed : changedOids) {
    NVTRACE("", TRACE_INFO, 2, "Changed oid - %s\n", changed.c_str());
    if (const auto* row = scanclient::FindScanClientPolicyRow(changed)) {
      d.scanClient.add(row->reaction);
      tableEntrySeen = true;
    } else if (IsStopCommand(changed)) {
      d.stop = true;
    } else if (InSettings(changed) && !tableEntrySeen && !settingsTraced) {
      NVTRACE("", TRACE_INFO, 1, "The settings have been changed...\n");
      settingsTraced = true;
    }
  }
  return d;
}

void ApplyPolicyReactions(const PolicyDecision& d, const PolicyReactions& r) {
  constexpr scanclient::FollowUpTrace kScanClientTrace{"", 1};
  ReactionSteps steps(r);
  scanclient::RunScanClientFollowUp(d.scanClient, steps, &kScanClientTrace);
  if (d.stop) {
    NVTRACE("", TRACE_INFO, 1, "Got command to stop manual scanning\n");
    if (r.stopScan) r.stopScan();
  }
}

uint32_t PolicyChangeMask(const PolicyDecision& d) {
  return (d.scanClient.errorActions ? kScanErrorActionsChanged : 0) | (d.scanClient.options ? kScanOptionsChanged : 0) |
         (d.scanClient.reconnect ? kScanServersChanged : 0) | (d.stop ? kStopScanRequested : 0);
}

PolicyDecision PolicyDecisionOf(uint32_t mask) {
  PolicyDecision d;
  d.scanClient.errorActions = (mask & kScanErrorActionsChanged) != 0;
  d.scanClient.options = (mask & kScanOptionsChanged) != 0;
  d.scanClient.reconnect = (mask & kScanServersChanged) != 0;
  d.stop = (mask & kStopScanRequested) != 0;
  return d;
}

void OnPolicyChanged(HNVMAMSG message, program::PartList& parts) {
  NVTRACE("", TRACE_INFO, 1, "OnPolicyChanged()\n");
  std::vector<std::string> changed;
  const bool read = policy::ReadPolicyChange(message, {"", 1, 0}, [&](std::string_view text, ZbPolicyVar) {
    if (!text.empty()) changed.emplace_back(text);
  });
  if (!read) return;
  const uint32_t mask = PolicyChangeMask(DecidePolicyReactions(changed));
  if (mask != 0) parts.policyChanged(mask);
}

}  // namespace velmoran::nvstrods
