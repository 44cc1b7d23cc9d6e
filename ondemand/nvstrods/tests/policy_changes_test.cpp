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

}  // namespace
}  // namespace velmoran::nvstrods
