#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "ondemand/nvstrods/policy_changes.h"

namespace velmoran::nvstrods {
namespace {

struct PolicyChangesCase {
  std::vector<std::string> changed;
  std::vector<std::string> calls;
};

TEST(OnPolicyChanged, ReactsOncePerNotificationInAFixedOrder) {
  const PolicyChangesCase cases[] = {
      {{oid::kSCIPLocalInteractionMode, oid::kTalmireAddress}, {"params", "servers(1)"}},
      {{oid::kTalmirePort}, {"servers(0)"}},
      {{oid::kOdsStopSignal, oid::kScipErrorTable, oid::kTalmireAddress, oid::kSCIPWorkingDirectory},
       {"errors", "params", "servers(1)", "stop"}},
      {{oid::kOdsExStopSignal}, {"stop"}},
      {{oid::kQuarantineStoragePath, oid::kManualScanMailboxes, oid::kOdsStartSignal}, {}},
      {{std::string(oid::kTalmireAddress) + ".1", oid::kOdsStopSignalAck}, {}},
  };
  for (const PolicyChangesCase& c : cases) {
    std::vector<std::string> calls;
    PolicyReactions r;
    r.updateErrorActions = [&] { calls.push_back("errors"); };
    r.updateParams = [&] { calls.push_back("params"); };
    r.updateServers = [&](bool params) { calls.push_back(params ? "servers(1)" : "servers(0)"); };
    r.stopScan = [&] { calls.push_back("stop"); };
    ApplyPolicyReactions(DecidePolicyReactions(c.changed), r);
    EXPECT_EQ(calls, c.calls);
  }
}

// The parts take the decision as a change mask: each reaction keeps its bit.
TEST(OnPolicyChanged, TheChangeMaskCarriesEveryReaction) {
  const std::vector<std::string> cases[] = {
      {oid::kScipErrorTable},
      {oid::kSCIPConnectionTimeout},
      {oid::kTalmirePort},
      {oid::kOdsExStopSignal},
      {oid::kOdsStopSignal, oid::kScipErrorTable, oid::kTalmireAddress, oid::kSCIPWorkingDirectory},
      {oid::kQuarantineStoragePath},
  };
  for (const std::vector<std::string>& changed : cases) {
    const auto record = [](std::vector<std::string>& calls) {
      PolicyReactions r;
      r.updateErrorActions = [&] { calls.push_back("errors"); };
      r.updateParams = [&] { calls.push_back("params"); };
      r.updateServers = [&](bool params) { calls.push_back(params ? "servers(1)" : "servers(0)"); };
      r.stopScan = [&] { calls.push_back("stop"); };
      return r;
    };
    std::vector<std::string> direct, masked;
    const PolicyDecision decision = DecidePolicyReactions(changed);
    ApplyPolicyReactions(decision, record(direct));
    const uint32_t mask = PolicyChangeMask(decision);
    ApplyPolicyReactions(PolicyDecisionOf(mask & kScanClientChanges), record(masked));
    ApplyPolicyReactions(PolicyDecisionOf(mask & kStopScanRequested), record(masked));
    EXPECT_EQ(masked, direct) << changed.front();
    EXPECT_EQ(mask == 0, direct.empty()) << changed.front();
  }
}

}  // namespace
}  // namespace velmoran::nvstrods
