// Mails whose sample only a lenient reader finds (tests/support/net_families.h)
// as stored items through the item scanner against a real scan server
// (nvavsd with its libclamav and libyara engines), heuristics on and
// grayware dropped: the rule engine's patterns, its grayware pattern and
// clam.exe. No item is left unchanged with its sample (it is changed, or
// left unsaved as one that cannot be handled in place), and each finding
// is quarantined.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ondemand/item_scan/scan_client.h"
#include "ondemand/item_scan/tests/item_fixture.h"
#include "tests/support/carrier_shapes.h"
#include "tests/support/net_families.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::ods::test {
namespace {

namespace net = velmoran::test::net;
namespace carriers = velmoran::test::carriers;

class NetFamiliesWithNvavsd : public ItemTexts {
 protected:
  static void SetUpTestSuite() {
    ItemTexts::SetUpTestSuite();
    s_server =
        new velmoran::test::ScanServerProcess({NVMA_BINARY, NVMACTL_BINARY, NVAVSD_BINARY}, s_root->path() / "server");
    s_server->UseEngines("hg");
    if (!s_server->Start()) return;
    ScanClientSettings settings;
    settings.serverAddress = s_server->address();
    settings.connectionTimeout = 60;
    settings.reconnectInterval = 1;
    settings.errorActions = {2, 2, 2, 2, 2, 2};
    s_started = StartScanClient(settings);
  }
  static void TearDownTestSuite() {
    StopScanClient();
    delete s_server;
    ItemTexts::TearDownTestSuite();
  }
  void SetUp() override { ASSERT_TRUE(s_started); }
  static inline velmoran::test::ScanServerProcess* s_server = nullptr;
  static inline bool s_started = false;
};

// The task: heuristics on, grayware dropped.
ODSSettingsPtr NetFamiliesTask() {
  ODSSettingsValues values = Baseline();
  values.VirusScanning.HeuristicScanning = true;
  return ODSSettingsPtr(new ODSSettings(values));
}

// Scans the item of `row`: the finding is quarantined, and the item is rid
// of the sample in place, or (unless `inPlace`) left unsaved as one that
// cannot be, never passed clean.
void ExpectRidOfSample(const ODSSettingsPtr& task, const net::Row& row, bool inPlace) {
  SCOPED_TRACE(row.id);
  Recorder rec;
  ItemScanner scanner(RecordingEnvironment(rec, task, nullptr));
  auto message = Load(row.mail);
  uint32_t changed = 0, quarantined = 0;
  const HRESULT hr = scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr,
                                             "/MBX/john/Inbox/3.eml", 0, 1, true);
  EXPECT_FALSE(rec.quarantined.empty());
  if (hr == kItemOverLimit && !inPlace) return;
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(changed, 1u);
  const std::string saved = TextOf(message.get());
  EXPECT_FALSE(net::Carries(saved, row)) << saved.substr(0, 2000);
}

TEST_F(NetFamiliesWithNvavsd, NoItemIsLeftUnchangedWithWhatOnlyALenientReaderFinds) {
  const ODSSettingsPtr task = NetFamiliesTask();
  for (const net::Sample& sample : net::Samples())
    for (const net::Row& row : net::Rows(sample, sample.name + ", ")) ExpectRidOfSample(task, row, false);
}

// The carriers a client unpacks and the walk's last reading gaps
// (tests/support/carrier_shapes.h): no item is left unchanged with its
// sample; those only the whole-mail net found before are walked, so the
// item is rid of the sample in place. The clean twins stay as they are.
TEST_F(NetFamiliesWithNvavsd, NoCarrierLeavesItsFileAndCleanTwinsStayUnchanged) {
  const ODSSettingsPtr task = NetFamiliesTask();
  for (const net::Sample& sample : net::Samples()) {
    for (const net::Row& row : carriers::Rows(sample, sample.name + ", ")) ExpectRidOfSample(task, row, false);
    for (const net::Row& row : carriers::WalkedRows(sample, sample.name + ", ")) ExpectRidOfSample(task, row, true);
  }
  for (const carriers::Twin& twin : carriers::CleanTwins()) {
    SCOPED_TRACE(twin.id);
    Recorder rec;
    ItemScanner scanner(RecordingEnvironment(rec, task, nullptr));
    auto message = Load(twin.mail);
    uint32_t changed = 0, quarantined = 0;
    EXPECT_EQ(scanner.HrODScanMessage(message.get(), true, &changed, &quarantined, nullptr, "/MBX/john/Inbox/4.eml", 0,
                                      1, true),
              S_OK);
    EXPECT_EQ(changed, 0u);
    EXPECT_TRUE(rec.quarantined.empty());
  }
}

}  // namespace
}  // namespace velmoran::ods::test
