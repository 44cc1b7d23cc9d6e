// Alerts of the transport agent reaching a real management agent: sent
// through the class's proxy and through nvmcsctl, refused ones never queued.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/policy/product_oids.h"
#include "platform/process/process.h"
#include "service/managed/managed_code_support.h"
#include "standins/agent/alert_wire.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::managed {
namespace {

const plat::com::GUID kAppId = plat::com::MakeGuid("{6A1B2C3D-0000-4000-8000-000000000046}");

class ManagedAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    NVMAInitialize(NVMA_API_VERSION, 0);
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(velmoran::oid::kProductArea, &var);
    NVMARegisterModule(&session, var);
    ZbpClose(var);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(report_init(session, "Norvane Velmoran Daemon", velmoran::oid::kProductArea));
    ASSERT_EQ(plat::com::ClassServer::Register(CLSID_FManagedCodeSupport, kAppId,
                                               ManagedCodeSupportClass(ManagedCodeSources{}).factory, server),
              S_OK);
  }
  void TearDown() override {
    server->Revoke();
    report_close();
    NVMAUnregisterModule(session);
  }

  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  HNVMAMODULE session = nullptr;
  std::unique_ptr<plat::com::ClassServer> server;
};

TEST_F(ManagedAlertsTest, AcceptedAlertsArriveInOrderAndRefusedOnesNever) {
  std::unique_ptr<IFManagedCodeSupport> object;
  ASSERT_EQ(CoCreateManagedCodeSupport(object), S_OK);
  std::vector<Bstr> ten(10, Bstr("x")), nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(std::string("a").append(std::to_string(i)));
  SafeArray variants;
  variants.fFeatures = FADF_VARIANT;
  variants.bounds = {{1, 0}};
  variants.data.assign(16, 0);
  const SafeArray tenArgs = SafeArray::OfStrings(ten), nineArgs = SafeArray::OfStrings(nine),
                  empty = SafeArray::OfStrings({}), withNull = SafeArray::OfStrings({Bstr("a"), std::nullopt}),
                  one = SafeArray::OfStrings({Bstr("caf\xC3\xA9")});

  EXPECT_EQ(object->sendAlert(3, 31, &tenArgs), E_INVALIDARG);
  EXPECT_EQ(object->sendAlert(3, 32, &variants), E_INVALIDARG);
  EXPECT_EQ(object->sendAlert(3, 33, &withNull), E_FAIL);
  EXPECT_EQ(object->sendAlert(3, 34, &nineArgs), S_OK);
  EXPECT_EQ(object->sendAlert(3, 35, &empty), S_OK);
  EXPECT_EQ(object->sendAlert(2, 70000, &one), S_OK);
  plat::proc::SpawnOptions options;
  options.argv = {NVMCSCTL, "alert", "1", "36", "from", "nvmcsctl"};
  plat::proc::Process ctl;
  ASSERT_EQ(plat::proc::Process::Spawn(options, ctl), ERROR_SUCCESS);
  ASSERT_EQ(ctl.Wait(20000), WAIT_OBJECT_0);
  EXPECT_EQ(ctl.ExitCode(), 0u);

  std::vector<nvma_alert::WireAlert> kept;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return (kept = velmoran::test::KeptAlerts(session)).size() >= 4; }));
  ASSERT_EQ(kept.size(), 4u);
  auto args = [](const nvma_alert::WireAlert& a) {
    std::vector<std::string> out;
    for (const auto& x : a.args) out.push_back(x.value_or("(none)"));
    return out;
  };
  EXPECT_EQ(kept[0].alertId, 34);
  EXPECT_EQ(args(kept[0]), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}));
  EXPECT_EQ(kept[1].alertId, 35);
  EXPECT_TRUE(kept[1].args.empty()) << "an empty array: an alert without arguments";
  EXPECT_EQ(kept[2].alertId, 4464) << "the low 16 bits of 70000";
  EXPECT_EQ(kept[2].severity, 2);
  EXPECT_EQ(args(kept[2]), (std::vector<std::string>{"caf\xC3\xA9"}));
  EXPECT_EQ(kept[3].alertId, 36);
  EXPECT_EQ(args(kept[3]), (std::vector<std::string>{"from", "nvmcsctl"}));
}

}  // namespace
}  // namespace velmoran::managed
