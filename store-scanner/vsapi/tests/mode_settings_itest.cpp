// The store scanner's settings per scan mode against a real agent: every
// mode's rows read their own defaults when no value is set, and an item's
// snapshot keeps its values across a re-read of changed policy.
#include <gtest/gtest.h>

#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/setting_table.h"
#include "store-scanner/vsapi/mode_settings.h"
#include "tests/support/agent/agent_env.h"
#include "tests/support/temp_root.h"

namespace velmoran::storescan {
namespace {

using velmoran::test::Set;

class ModeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_agent.Install());
    ASSERT_TRUE(m_agent.Start());
  }
  // Reads the policy into a fresh settings store and publishes it.
  void Read(ModeSettingsStore& modes) {
    velmoran::test::Session session;
    ASSERT_EQ(session.status, NVMA_OK);
    CSettings settings(&session);
    settings.setReadErrorCallback([](const char*, int32_t) {});
    ASSERT_TRUE(settings.read(false));
    modes.refresh(settings);
  }

  velmoran::test::TempRoot m_root;
  velmoran::test::AgentService m_agent;
};

std::string Base(ScanMode mode) {
  return mode == ScanMode::kRealtime ? oid::kRealtimeStoreScan : oid::kBackgroundStoreScan;
}

TEST_F(ModeSettingsTest, EveryRowOfEachModeReadsThatModesDefaultUnlessSet) {
  // One value set per mode, each under the other's default.
  ASSERT_TRUE(Set(Base(ScanMode::kRealtime) + oid::store_scan::kMaxArchiveNestedLevel, "7"));
  ASSERT_TRUE(Set(Base(ScanMode::kBackground) + oid::store_scan::kVirusScanInsideArchive, "0"));
  ModeSettingsStore modes;
  Read(modes);
  for (ScanMode mode : {ScanMode::kRealtime, ScanMode::kBackground}) {
    const auto snapshot = modes.get(mode);
    const settings::StoreScanSettings& defaults = StoreScanDefaults(mode);
    for (const auto& row : settings::StoreScanRows()) {
      const std::string label = row.label;
      const bool set = (mode == ScanMode::kRealtime && label == "MaxArchiveNestedLevel") ||
                       (mode == ScanMode::kBackground && label == "VirusScanInsideArchive");
      if (set) continue;
      EXPECT_EQ(settings::ValueText(row, snapshot->values), settings::ValueText(row, defaults))
          << label << " of mode " << static_cast<int>(mode);
    }
  }
  const auto realtime = modes.get(ScanMode::kRealtime), background = modes.get(ScanMode::kBackground);
  EXPECT_EQ(realtime->request.maxNestedArchive, 7);
  EXPECT_EQ(background->request.maxNestedArchive, 3);
  // The two modes' own defaults and the set values reach the views.
  EXPECT_FALSE(realtime->request.scanArchive);
  EXPECT_FALSE(background->request.scanArchive);
  EXPECT_FALSE(realtime->filters.useRecogniser);
  EXPECT_TRUE(background->filters.useRecogniser);
  EXPECT_FALSE(background->request.heuristics);
  // No file list bears the default list's name: every attachment is scanned.
  EXPECT_EQ(realtime->filters.includedAttachments.m_filter, "*");
}

TEST_F(ModeSettingsTest, ASnapshotTakenBeforeAChangeKeepsItsValuesForTheItemInProgress) {
  const std::string nested = Base(ScanMode::kRealtime) + oid::store_scan::kMaxArchiveNestedLevel;
  const std::string archives = Base(ScanMode::kRealtime) + oid::store_scan::kVirusScanInsideArchive;
  const std::string bodies = Base(ScanMode::kRealtime) + oid::store_scan::kVirusScanMessageBody;
  ASSERT_TRUE(Set(nested, "5"));
  ASSERT_TRUE(Set(archives, "1"));
  ModeSettingsStore modes;
  Read(modes);
  const auto inProgress = modes.get(ScanMode::kRealtime);
  ASSERT_TRUE(Set(nested, "9"));
  ASSERT_TRUE(Set(archives, "0"));
  ASSERT_TRUE(Set(bodies, "0"));
  Read(modes);
  // The item in progress decides and scans with the values it started with.
  EXPECT_EQ(inProgress->request.maxNestedArchive, 5);
  EXPECT_TRUE(inProgress->request.scanArchive);
  EXPECT_TRUE(inProgress->filters.scanBodies);
  // The next item takes the new ones, all from the same read.
  const auto next = modes.get(ScanMode::kRealtime);
  EXPECT_EQ(next->request.maxNestedArchive, 9);
  EXPECT_FALSE(next->request.scanArchive);
  EXPECT_FALSE(next->filters.scanBodies);
}

TEST(ModeSettings, BeforeAnyReadEachModeHoldsItsDefaults) {
  ModeSettingsStore modes;
  EXPECT_FALSE(modes.get(ScanMode::kRealtime)->request.scanArchive);
  EXPECT_TRUE(modes.get(ScanMode::kBackground)->request.scanArchive);
  EXPECT_EQ(modes.get(ScanMode::kBackground)->filters.mailboxMode,
            StoreScanDefaults(ScanMode::kBackground).virusScanMailboxes);
  // A default-made view holds the real-time defaults too.
  EXPECT_EQ(RequestSettings().maxNestedArchive, StoreScanDefaults(ScanMode::kRealtime).maxArchiveNestedLevel);
}

}  // namespace
}  // namespace velmoran::storescan
