// The item scanner's alerts in a real agent: the scan client's events, and
// alert 125 of an attachment stripped after a scan error.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "ondemand/item_scan/scan_client.h"
#include "ondemand/item_scan/scan_common.h"
#include "ondemand/item_scan/tests/item_fixture.h"
#include "ondemand/item_scan/verdicts.h"
#include "standins/agent/alert_wire.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/wait.h"

namespace velmoran::ods::test {
namespace {

class ItemAlerts : public ItemTexts {
 protected:
  // One agent and one session for the suite. The session stays registered:
  // the process's alert sender keeps it, and the scan client of a later
  // suite may still raise an event through it.
  static void SetUpTestSuite() {
    ItemTexts::SetUpTestSuite();
    s_agent = new velmoran::test::AgentProcess();
    if (!s_agent->Start()) return;
    NVMAInitialize(NVMA_API_VERSION, 0);
    ZbPolicyVar var = nullptr;
    ZbpCreatePolicyOID(velmoran::oid::kProductArea, &var);
    NVMARegisterModule(&m_session, var);
    ZbpClose(var);
    if (m_session) noqueue::report_init(m_session, "NVSTRODS", velmoran::oid::kProductArea);
  }
  static void TearDownTestSuite() {
    noqueue::report_close();
    delete s_agent;
    ItemTexts::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_NE(m_session, nullptr);
    m_before = velmoran::test::KeptAlerts(m_session).size();
  }
  // Waits until the agent keeps `n` alerts more than before the test.
  std::vector<nvma_alert::WireAlert> WaitKept(size_t n) {
    std::vector<nvma_alert::WireAlert> k;
    velmoran::test::Eventually([&] { return (k = velmoran::test::KeptAlerts(m_session)).size() >= m_before + n; });
    k.erase(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(std::min(m_before, k.size())));
    return k;
  }
  static std::vector<std::string> Args(const nvma_alert::WireAlert& a) {
    std::vector<std::string> out;
    for (const auto& x : a.args) out.push_back(x.value_or("(none)"));
    return out;
  }
  static inline velmoran::test::AgentProcess* s_agent = nullptr;
  static inline HNVMAMODULE m_session = nullptr;
  size_t m_before = 0;
};

TEST_F(ItemAlerts, ScanClientEventsBecomeAlertsWithTheProductTextLast) {
  const std::string product = kOdsProductName;
  OnScanClientEvent(1, 0, "srv1", nullptr);
  OnScanClientEvent(1, 0, "", nullptr);     // no server: nothing
  OnScanClientEvent(2, 0, "srv1", nullptr);  // no code: nothing
  OnScanClientEvent(2, 10061, "srv1", nullptr);
  OnScanClientEvent(3, 0, "srv1", "srv2");
  OnScanClientEvent(4, 0, nullptr, nullptr);
  OnScanClientEvent(5, 4, "srv1", nullptr);  // not an alerted code
  OnScanClientEvent(5, 5, "srv1", nullptr);
  OnScanClientEvent(5, 27, "srv1", nullptr);
  const auto kept = WaitKept(5);
  ASSERT_EQ(kept.size(), 5u);
  const std::pair<uint16_t, uint16_t> expected[] = {{230, 1}, {200, 3}, {210, 2}, {220, 3}, {200, 2}};
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].alertId, expected[i].first) << i;
    EXPECT_EQ(kept[i].severity, expected[i].second) << i;
    ASSERT_FALSE(kept[i].args.empty());
    EXPECT_EQ(kept[i].args.back().value_or(""), product) << i;
  }
  EXPECT_EQ(Args(kept[0]), (std::vector<std::string>{"srv1", product}));
  EXPECT_EQ(Args(kept[2]), (std::vector<std::string>{"srv1", "srv2", product}));
}

TEST_F(ItemAlerts, AnAttachmentDroppedAfterAScanErrorRaisesAlert125) {
  Recorder rec;
  ItemScanEnvironment env = RecordingEnvironment(rec, ODSSettingsPtr(), nullptr);
  env.raiseAlert = nullptr;  // sent to the agent
  SCAN_MESSAGE_CONTEXT context;
  CScanResultList results;
  context.results = &results;
  context.env = &env;
  context.sender = "a@example.net";
  context.recipient = "<john>";
  context.subject = "test";
  context.itemUrl = "/MBX/john/Inbox/1.eml";
  ComPtr<exchange::ado::Stream> stream;
  ASSERT_EQ(exchange::ado::Stream::Create(&stream), S_OK);
  ASSERT_EQ(stream->Open(exchange::ado::adModeReadWrite), S_OK);
  ASSERT_EQ(stream->put_Type(exchange::ado::adTypeBinary), S_OK);
  ASSERT_EQ(stream->Write(exchange::Variant::FromBytes({1, 2, 3, 4})), S_OK);
  std::string text = "Engine malfunction", computer, id;
  ASSERT_TRUE(ApplyStrippingCondition(stream.get(), "data.bin", &context, true, 4, text, computer, id));
  ASSERT_EQ(rec.quarantined.size(), 1u);
  EXPECT_EQ(rec.quarantined[0].reason, 1);
  const auto kept = WaitKept(1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].alertId, 125);
  EXPECT_EQ(kept[0].severity, 3);
  EXPECT_EQ(Args(kept[0]),
            (std::vector<std::string>{"a@example.net", "<john>", "test", "/MBX/john/Inbox/1.eml", "data.bin", "4",
                                      NvLocalisedText(kTextRemovedAction), id, "Engine malfunction"}));
}

}  // namespace
}  // namespace velmoran::ods::test
