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
// Threads: called on the agent's message pump; the reactions act through
// the scan client's and the scan driver's own synchronisation.
#include <functional>
#include <string>
#include <vector>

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

PolicyDecision DecidePolicyReactions(const std::vector<std::string>& changedOids);
void ApplyPolicyReactions(const PolicyDecision& decision, const PolicyReactions& reactions);
// Reads the notification (message 0x24030007), decides and applies.
void OnPolicyChanged(HNVMAMSG message, const PolicyReactions& reactions);

}  // namespace velmoran::nvstrods
