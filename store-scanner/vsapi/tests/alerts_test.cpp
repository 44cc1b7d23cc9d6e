// The store scanner's alerts as the agent receives them: the scan client's
// connection events with the real-time scanner's product text, and the
// detection alerts of a scan with their nine texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "store-scanner/vsapi/alerts.h"
#include "store-scanner/vsapi/replacement.h"
#include "store-scanner/vsapi/scan_client_glue.h"
#include "store-scanner/vsapi/scan_request.h"
#include "store-scanner/vsapi/tests/fake_item.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/agent/agent_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait.h"

namespace velmoran::storescan {
namespace {

constexpr const char kSourceOid[] = "1.3.6.1.4.1.6047.20";

// The alerts kept so far as "id severity text|text|...", from the agent's
// tab-separated listing (fields from the fifth on).
std::vector<std::string> Kept() {
  std::string out;
  velmoran::test::Run(NVMACTL_BINARY, {"alerts"}, &out);
  std::vector<std::string> alerts;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> fields;
    for (size_t f = 0, t; f <= line.size(); f = t + 1) {
      t = line.find('\t', f);
      if (t == std::string::npos) t = line.size();
      fields.push_back(line.substr(f, t - f));
    }
    if (fields.size() < 6 || fields[2] != kSourceOid) continue;
    std::string a = fields[4] + " " + fields[5];
    for (size_t i = 6; i < fields.size(); ++i) a += (i == 6 ? " " : "|") + fields[i];
    alerts.push_back(a);
  }
  return alerts;
}

class StoreAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Start());
    m_session = std::make_unique<velmoran::test::Session>(kSourceOid);
    ASSERT_TRUE(report_init(m_session->session(), "Norvane Velmoran Daemon", kSourceOid));
  }
  void TearDown() override { report_close(); }
  static bool Expect(const std::vector<std::string>& expected) {
    return velmoran::test::Eventually([&] { return Kept() == expected; }, std::chrono::seconds(20));
  }
  velmoran::test::TempRoot m_root;
  velmoran::test::AgentProcess m_agent;
  std::unique_ptr<velmoran::test::Session> m_session;
};

TEST_F(StoreAlerts, ConnectionEvents) {
  const std::string product = alerts::kReportProductName;
  ReportConnectionEvent(1, 0, "srv1", nullptr);
  ReportConnectionEvent(1, 0, "", nullptr);       // no server: nothing
  ReportConnectionEvent(2, 0, "srv1", nullptr);   // no error: nothing
  ReportConnectionEvent(2, 8, "srv1", nullptr);
  ReportConnectionEvent(3, 0, "srv1", "srv2");
  ReportConnectionEvent(4, 0, nullptr, nullptr);
  ReportConnectionEvent(5, 4, "srv1", nullptr);   // not a reported scan error
  ReportConnectionEvent(5, 27, "srv1", nullptr);
  ReportConnectionEvent(9, 1, "srv1", nullptr);
  std::vector<std::string> kept;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return (kept = Kept()).size() >= 5; }, std::chrono::seconds(20)));
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0], "230 1 srv1|" + product);
  EXPECT_EQ(kept[1].substr(0, 11), "200 3 srv1|");
  EXPECT_EQ(kept[2], "210 2 srv1|srv2|" + product);
  EXPECT_EQ(kept[3], "220 3 " + product);
  EXPECT_EQ(kept[4].substr(0, 11), "200 2 srv1|");
  EXPECT_NE(kept[4].find(product), std::string::npos);
}

TEST_F(StoreAlerts, DetectionAlertsCarryNineTexts) {
  RequestSettings settings;
  CSettings::GrayHolder gray = new CSettings::StorageGraywareScanningSettings();
  gray->m_Enabled = true;
  gray->m_Action = 1;
  settings.gray = gray;
  test::FakeItem store;
  store.content = "payload";
  std::array<SPropValue, kItemPropCount> values{};
  for (uint32_t i = 0; i < kItemPropCount; ++i) values[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
  values[kPropMailboxName] = {VIRSCAN_PROPTAG_MAILBOX_NAME, 0, "Ann", 0, 0, nullptr};
  values[kPropSenderName] = {VIRSCAN_PROPTAG_SENDER_NAME, 0, "Bob", 0, 0, nullptr};
  values[kPropDisplayTo] = {VIRSCAN_PROPTAG_DISPLAY_TO, 0, "Ann", 0, 0, nullptr};
  values[kPropSubject] = {VIRSCAN_PROPTAG_SUBJECT, 0, "Hi", 0, 0, nullptr};
  EVSI2_ItemInfo info;
  info.item = &store;
  info.values = values.data();
  info.mailbox = 1;
  info.location = "Ann";
  info.name = "a.exe";
  for (int32_t src : {1, 4, 6}) {
    EVSI2_ScanReq request;
    request.Assign(&info, &settings);
    ScanEnvironment env;
    env.scan = [&](scanclient::SM_CONTEXT_IF* r, HANDLE, int32_t* out, char* text, uint32_t size) {
      uint32_t read = 0;
      char buffer[16];
      r->ReadStream(0, buffer, sizeof buffer, &read);
      r->Quarantine(src, "Eicar", "srv1");
      *out = src;
      std::snprintf(text, size, "Eicar");
      return S_OK;
    };
    uint32_t result = 0;
    char name[32];
    ASSERT_EQ(HrScanAttachStream(&request, &result, name, sizeof name, true, env), S_OK);
  }
  std::vector<std::string> kept;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return (kept = Kept()).size() >= 3; }, std::chrono::seconds(20)));
  ASSERT_EQ(kept.size(), 3u);
  // Alert 100: ..., size, detection name, action text, quarantine id.
  EXPECT_EQ(kept[0].rfind("100 5 Bob|Ann|Hi|/MBX/Ann|a.exe|7|Eicar|", 0), 0u) << kept[0];
  // Alert 360: ..., size, action text, quarantine id, detection name
  // (reworded for suspicious content).
  EXPECT_EQ(kept[1].rfind("360 3 Bob|Ann|Hi|/MBX/Ann|a.exe|7|", 0), 0u) << kept[1];
  EXPECT_NE(kept[1].find("('Eicar')"), std::string::npos);
  // Alert 121: grayware passed through.
  EXPECT_NE(kept[2].find("121 5 Bob|Ann|Hi|/MBX/Ann|a.exe|7|Eicar|Passed through|"), std::string::npos);
}

// An object the scan client could not scan is quarantined as a scan failure
// (reason 1) and reported with alert 125.
TEST_F(StoreAlerts, ScanFailureQuarantinedAndReported) {
  RequestSettings settings;
  test::FakeItem store;
  std::array<SPropValue, kItemPropCount> values{};
  for (uint32_t i = 0; i < kItemPropCount; ++i) values[i].ulPropTag = vsapi::ErrorTag(kItemPropTags[i]);
  values[kPropSenderName] = {VIRSCAN_PROPTAG_SENDER_NAME, 0, "Bob", 0, 0, nullptr};
  values[kPropSubject] = {VIRSCAN_PROPTAG_SUBJECT, 0, "Hi", 0, 0, nullptr};
  EVSI2_ItemInfo info;
  info.item = &store;
  info.values = values.data();
  info.location = "/Projects";
  info.name = "a.doc";
  info.contentLength = 9;
  int reason = 0;
  std::string infection;
  EVSI2_ScanReq::SetQuarantineCommit([&](EVSI2_ScanReq& r, int index) {
    reason = index;
    infection = r.infectionText();
    r.quarantineIdField() = "42";
  });
  EVSI2_ScanReq request;
  request.Assign(&info, &settings);
  ReportInfection(request, "Timeout");
  EVSI2_ScanReq::SetQuarantineCommit(nullptr);
  EXPECT_EQ(reason, 1);
  EXPECT_EQ(infection.substr(infection.size() - 12), " ('Timeout')");
  std::vector<std::string> kept;
  ASSERT_TRUE(velmoran::test::Eventually([&] { return !(kept = Kept()).empty(); }, std::chrono::seconds(20)));
  ASSERT_EQ(kept.size(), 1u);
  // ..., location, object, size, action text, quarantine id, detail.
  EXPECT_EQ(kept[0].rfind("125 3 Bob|/Projects|Hi|/Projects|a.doc|9|", 0), 0u) << kept[0];
  EXPECT_EQ(kept[0].substr(kept[0].size() - 11), "|42|Timeout") << kept[0];
}

}  // namespace
}  // namespace velmoran::storescan
