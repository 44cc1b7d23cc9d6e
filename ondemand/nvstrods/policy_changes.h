#pragma once
// The on-demand scanner's reaction to policy changes: the scan client's
// error actions, parameters and server pool brought up to date, and a
// running manual scan stopped on the console's stop command. Task settings
// need nothing here: each task reads them anew.
//
// A notification's entries are decided first: an OID of the scan client's
// table (scan-client/manager/policy_reaction.h) brings its reaction, the
// console's stop commands the stop; the reactions then run once per
// notification in a fixed order: the scan client's follow-up (error
// actions, parameters, server pool told whether the parameters changed
// too), then the stop.
//
// The program hands a notification's decision to its parts as a change
// mask (PolicyChangeMask; Part::policyChanged): the scan client's part
// applies the scan client's reactions, the scan thread's part the stop, each
// through ApplyPolicyReactions with its own share of the decision; the part
// list's order keeps the reactions' order.
//
// Threads: called on the agent's message pump; the reactions act through
// the scan client's and the scan driver's own synchronisation.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/program/program_parts.h"
#include "scan-client/manager/policy_reaction.h"
#include "standins/agent/nvma.h"

namespace velmoran::nvstrods {

struct PolicyReactions {
  std::function<void()> updateErrorActions;
  std::function<void()> updateParams;
  std::function<void(bool paramsChanged)> updateServers;
  std::function<void()> stopScan;
};

struct PolicyDecision {
  scanclient::ScanClientChange scanClient;
  bool stop = false;
};

// The change mask's bits: the scan client's reactions and the stop.
inline constexpr uint32_t kScanErrorActionsChanged = 0x1;
inline constexpr uint32_t kScanOptionsChanged = 0x2;
inline constexpr uint32_t kScanServersChanged = 0x4;
inline constexpr uint32_t kScanClientChanges = kScanErrorActionsChanged | kScanOptionsChanged | kScanServersChanged;
inline constexpr uint32_t kStopScanRequested = 0x8;
uint32_t PolicyChangeMask(const PolicyDecision& decision);
PolicyDecision PolicyDecisionOf(uint32_t mask);

PolicyDecision DecidePolicyReactions(const std::vector<std::string>& changedOids);
void ApplyPolicyReactions(const PolicyDecision& decision, const PolicyReactions& reactions);
// Reads the notification (message 0x24030007), decides, and hands the
// decision's mask to `parts`.
void OnPolicyChanged(HNVMAMSG message, program::PartList& parts);

}  // namespace velmoran::nvstrods
