#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "ondemand/nvstrods/policy_changes.h"

namespace velmoran::nvstrods {
namespace {

using Calls = std::vector<std::string>;

// The scanner's two reacting parts, in their list order, with recording
// steps.
class ScanClientRecorder : public program::Part, public scanclient::IScanClientFollowUp {
 public:
  explicit ScanClientRecorder(Calls& calls) : Part("scan client"), m_calls(calls) {}
  std::vector<program::PolicyOid> policyOids() const override {
    return program::DeclaredOids(scanclient::kScanClientPolicyRows);
  }
  void policyChanged(const std::vector<std::string>& oids) override { ApplyScanClientChange(oids, *this); }
  void UpdateErrorActions() override { m_calls.push_back("errors"); }
  void UpdateParams() override { m_calls.push_back("params"); }
  void UpdateServers(bool params) override { m_calls.push_back(params ? "servers(1)" : "servers(0)"); }

 private:
  Calls& m_calls;
};

class ScanThreadRecorder : public program::Part {
 public:
  explicit ScanThreadRecorder(Calls& calls) : Part("scan thread"), m_calls(calls) {}
  std::vector<program::PolicyOid> policyOids() const override { return program::DeclaredOids(kStopCommandRows); }
  void policyChanged(const std::vector<std::string>&) override {
    ApplyStopCommand([this] { m_calls.push_back("stop"); });
  }

 private:
  Calls& m_calls;
};

TEST(OnPolicyChanged, ReactsOncePerNotificationInAFixedOrder) {
  const struct {
    std::vector<std::string> changed;
    Calls calls;
  } cases[] = {
      {{oid::kSCIPLocalInteractionMode, oid::kTalmireAddress}, {"params", "servers(1)"}},
      {{oid::kTalmirePort}, {"servers(0)"}},
      {{oid::kScipErrorTable}, {"errors"}},
      {{oid::kSCIPConnectionTimeout}, {"params", "servers(1)"}},
      {{oid::kOdsStopSignal, oid::kScipErrorTable, oid::kTalmireAddress, oid::kSCIPWorkingDirectory},
       {"errors", "params", "servers(1)", "stop"}},
      {{oid::kOdsExStopSignal}, {"stop"}},
      {{oid::kQuarantineStoragePath, oid::kManualScanMailboxes, oid::kOdsStartSignal}, {}},
      {{std::string(oid::kTalmireAddress) + ".1", oid::kOdsStopSignalAck}, {}},
  };
  for (const auto& c : cases) {
    Calls calls;
    ScanClientRecorder scanClient(calls);
    ScanThreadRecorder scanThread(calls);
    program::PartList parts({&scanClient, &scanThread});
    parts.policyChanged(c.changed);
    EXPECT_EQ(calls, c.calls) << c.changed.front();
  }
}

}  // namespace
}  // namespace velmoran::nvstrods
