// Alerts of the control connections, read back from a real agent.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "scan-server/net/tests/scip_test_client.h"
#include "standins/agent/alert_wire.h"
#include "standins/agent/bytes.h"
#include "standins/agent/tests/agent_process.h"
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
    ZbpCreatePolicyOID("1.3.6.1.4.1.6047.18", &var);
    NVMARegisterModule(&session, var);
    ZbpClose(var);
    ASSERT_NE(session, nullptr);
    noqueue::SetRecordMarker(42);
    ASSERT_TRUE(noqueue::report_init(session, "Scan Server", "1.3.6.1.4.1.6047.18"));
  }
  void TearDown() override {
    noqueue::report_close();
    if (session) NVMAUnregisterModule(session);
  }
  // Id and arguments of every alert the agent keeps, oldest first.
  std::vector<std::pair<uint16_t, std::vector<std::string>>> Kept() {
    ZbPolicyVar dest = nullptr;
    ZbpCreatePolicyOID(NVMA_ALERT_HANDLER_OID, &dest);
    HNVMAMSG msg = nullptr;
    NVMACreateMessage(AHM_READ_ALERTS, &msg);
    uint8_t req[12] = {};
    NVMASetMessageData(msg, req, sizeof(req));
    std::vector<std::pair<uint16_t, std::vector<std::string>>> out;
    if (NVMASendMessage(session, dest, msg, 15000) == NVMA_OK) {
      const void* p = nullptr;
      uint32_t n = 0;
      NVMAGetResponseDataBuffer(msg, &p, &n);
      nvma_wire::Reader r(static_cast<const uint8_t*>(p), n);
      uint32_t count = r.u32le();
      for (uint32_t i = 0; i < count; ++i) {
        r.u32le(), r.u32le(), r.u32le(), r.u32le();
        std::vector<uint8_t> rec;
        r.blob(rec, 1 << 20);
        nvma_alert::WireAlert a;
        if (!nvma_alert::ParseWireAlert(rec.data(), rec.size(), a)) continue;
        std::vector<std::string> args;
        for (const auto& x : a.args) args.push_back(x.value_or("(none)"));
        out.emplace_back(a.alertId, args);
      }
    }
    NVMADeleteMessage(msg);
    ZbpClose(dest);
    return out;
  }

  velmoran::test::TempRoot root;
  agent_test::AgentProcess agent;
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
