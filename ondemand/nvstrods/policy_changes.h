#pragma once
// The on-demand scanner's reaction to policy changes: the scan client's
// error actions, parameters and server pool brought up to date, and a
// running manual scan stopped on the console's stop command. Task settings
// need nothing here: each task reads them anew.
//
// A notification's entries are decided first (the first matching row of
// the table in policy_changes.cpp decides each entry); the reactions then
// run once per notification in a fixed order: error actions, parameters,
// server pool (told whether the parameters changed too), stop.
//
// Threads: called on the agent's message pump; the reactions act through
// the scan client's and the scan driver's own synchronisation.
#include <functional>
#include <string>
#include <vector>

#include "standins/agent/nvma.h"

namespace velmoran::nvstrods {

struct PolicyReactions {
  std::function<void()> updateErrorActions;
  std::function<void()> updateParams;
  std::function<void(bool paramsChanged)> updateServers;
  std::function<void()> stopScan;
};

struct PolicyDecision {
  bool errorActions = false;
  bool params = false;
  bool servers = false;
  bool stop = false;
};

PolicyDecision DecidePolicyReactions(const std::vector<std::string>& changedOids);
void ApplyPolicyReactions(const PolicyDecision& decision, const PolicyReactions& reactions);
// Reads the notification (message 0x24030007), decides and applies.
void OnPolicyChanged(HNVMAMSG message, const PolicyReactions& reactions);

}  // namespace velmoran::nvstrods
