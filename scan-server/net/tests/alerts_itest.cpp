// Alerts of the control connections, read back from a real agent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/policy/scan_server_oids.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/scip/scip_test_client.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

using test::RawClient;
using test::ServerUnderTest;

class NetAlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(agent.Start());
    NVMAInitialize(NVMA_API_VERSION, 0);
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(velmoran::oid::kScanServerArea, &var);
    NVMARegisterModule(&session, var);
    ZbpClose(var);
    ASSERT_NE(session, nullptr);
    noqueue::SetRecordMarker(42);
    ASSERT_TRUE(noqueue::report_init(session, "Scan Server", velmoran::oid::kScanServerArea));
  }
  void TearDown() override {
    noqueue::report_close();
    if (session) NVMAUnregisterModule(session);
  }
  // Id and arguments of every alert the agent keeps, oldest first.
  std::vector<std::pair<uint16_t, std::vector<std::string>>> Kept() {
    std::vector<std::pair<uint16_t, std::vector<std::string>>> out;
    for (const nvma_alert::WireAlert& a : velmoran::test::KeptAlerts(session)) {
      std::vector<std::string> args;
      for (const auto& x : a.args) args.push_back(x.value_or("(none)"));
      out.emplace_back(a.alertId, args);
    }
    return out;
  }

  velmoran::test::TempRoot root;
  velmoran::test::AgentProcess agent;
  HNVMAMODULE session = nullptr;
};

TEST_F(NetAlertsTest, RefusedHostInvalidIdAndUnsupportedVersion) {
  ServerUnderTest server;
  server.setConfig([](ServerNetConfig& c) { c.acceptConnectionsFrom = "10.0.0.1"; });
  {
    RawClient refused(server.port);
    EXPECT_TRUE(refused.closedByServer());
  }
  server.setConfig([](ServerNetConfig& c) { c.acceptConnectionsFrom = ""; });
  {
    RawClient badId(server.port);
    test::Bytes b = test::Finish(test::Begin(0x106, 99));
    ASSERT_TRUE(badId.send(b));
    EXPECT_TRUE(badId.closedByServer());
  }
  {
    RawClient old(server.port);
    ASSERT_TRUE(old.send(test::Interaction(0x107, 2, "x")));
    ASSERT_FALSE(old.read().empty());
  }
  auto kept = Kept();
  std::vector<std::pair<uint16_t, std::vector<std::string>>> expect = {
      {1200, {"127.0.0.1"}}, {1201, {"99"}}, {1202, {"263"}}};
  EXPECT_EQ(kept, expect);
}

}  // namespace
}  // namespace nvavsd
