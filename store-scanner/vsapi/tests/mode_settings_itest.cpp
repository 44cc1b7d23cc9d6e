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
      // Both views hold the group's values as read.
      const settings::StoreScanSettings& request = snapshot->request;
      const settings::StoreScanSettings& filters = snapshot->filters;
      EXPECT_EQ(settings::ValueText(row, request), settings::ValueText(row, defaults))
          << label << " of mode " << static_cast<int>(mode);
      EXPECT_EQ(settings::ValueText(row, filters), settings::ValueText(row, defaults))
          << label << " of mode " << static_cast<int>(mode);
    }
  }
  const auto realtime = modes.get(ScanMode::kRealtime), background = modes.get(ScanMode::kBackground);
  EXPECT_EQ(realtime->request.maxArchiveNestedLevel, 7);
  EXPECT_EQ(background->request.maxArchiveNestedLevel, 3);
  // The two modes' own defaults and the set values reach the views.
  EXPECT_EQ(realtime->request.virusScanInsideArchive, 0);
  EXPECT_EQ(background->request.virusScanInsideArchive, 0);
  EXPECT_EQ(realtime->filters.useFileTypeRecognition, 0);
  EXPECT_EQ(background->filters.useFileTypeRecognition, 1);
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
  EXPECT_EQ(inProgress->request.maxArchiveNestedLevel, 5);
  EXPECT_EQ(inProgress->request.virusScanInsideArchive, 1);
  EXPECT_EQ(inProgress->filters.virusScanMessageBody, 1);
  // The next item takes the new ones, all from the same read.
  const auto next = modes.get(ScanMode::kRealtime);
  EXPECT_EQ(next->request.maxArchiveNestedLevel, 9);
  EXPECT_EQ(next->request.virusScanInsideArchive, 0);
  EXPECT_EQ(next->filters.virusScanMessageBody, 0);
}

TEST(ModeSettings, BeforeAnyReadEachModeHoldsItsDefaults) {
  ModeSettingsStore modes;
  EXPECT_EQ(modes.get(ScanMode::kRealtime)->request.virusScanInsideArchive, 0);
  EXPECT_EQ(modes.get(ScanMode::kBackground)->request.virusScanInsideArchive, 1);
  EXPECT_EQ(modes.get(ScanMode::kBackground)->filters.virusScanMailboxes,
            StoreScanDefaults(ScanMode::kBackground).virusScanMailboxes);
  // A default-made view holds the real-time defaults too.
  EXPECT_EQ(RequestSettings().maxArchiveNestedLevel, StoreScanDefaults(ScanMode::kRealtime).maxArchiveNestedLevel);
}

}  // namespace
}  // namespace velmoran::storescan
