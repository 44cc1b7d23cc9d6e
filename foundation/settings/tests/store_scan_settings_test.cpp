#include "foundation/settings/store_scan_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"

namespace {

using namespace velmoran::settings;
namespace oid = velmoran::oid;

// Integer policy in a map; every variable asked for is recorded.
struct FakePolicy : IPolicySource {
  std::map<std::string, int32_t> ints;
  std::vector<std::string> asked;
  int32_t GetInt(const char* oid, int32_t& value, int32_t) override {
    asked.push_back(oid);
    auto it = ints.find(oid);
    if (it == ints.end()) return -5;
    value = it->second;
    return 0;
  }
  int32_t GetText(const char* oid, std::string&, const std::string&) override {
    asked.push_back(oid);
    return -5;
  }
};

// The variables asked for, each without its base.
std::vector<std::string> Suffixes(const std::vector<std::string>& asked, const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& o : asked) out.push_back(o.rfind(base, 0) == 0 ? o.substr(base.size()) : "(other) " + o);
  return out;
}

TEST(StoreScanSettings, BothBasesReadTheSameRowsWithTheirOwnDefaults) {
  FakePolicy policy;
  policy.ints = {{"1.3.6.1.4.1.6047.20.1.300.20.30.40", 7}, {"1.3.6.1.4.1.6047.20.1.300.10.20.70", 0}};
  StoreScanSettings realtime, background;
  BasedSource realtimeSource(policy, oid::kRealtimeStoreScan);
  ReadRows(StoreScanRows(), realtimeSource, realtime, Defaults<StoreScanSettings>(), {});
  const std::vector<std::string> realtimeAsked = policy.asked;
  policy.asked.clear();
  BasedSource backgroundSource(policy, oid::kBackgroundStoreScan);
  ReadRows(StoreScanRows(), backgroundSource, background, BackgroundStoreScanDefaults(), {});

  ASSERT_EQ(realtimeAsked.size(), 17u);
  EXPECT_EQ(realtimeAsked.front(), "1.3.6.1.4.1.6047.20.1.300.10.20.10");
  EXPECT_EQ(policy.asked.back(), "1.3.6.1.4.1.6047.20.1.300.20.90.10");
  EXPECT_EQ(Suffixes(realtimeAsked, oid::kRealtimeStoreScan), Suffixes(policy.asked, oid::kBackgroundStoreScan));

  EXPECT_EQ(realtime.virusScanMessageBody, 0) << "read under its own base";
  EXPECT_EQ(background.virusScanMessageBody, 1);
  EXPECT_EQ(realtime.maxArchiveNestedLevel, 3);
  EXPECT_EQ(background.maxArchiveNestedLevel, 7);
  // The two defaults in which the groups differ.
  EXPECT_EQ(realtime.virusScanInsideArchive, 0);
  EXPECT_EQ(background.virusScanInsideArchive, 1);
  EXPECT_EQ(realtime.useFileTypeRecognition, 0);
  EXPECT_EQ(background.useFileTypeRecognition, 1);
  EXPECT_EQ(background.virusScanAttachmentsList, kDefaultScanList);
  EXPECT_EQ(background.virusScanReplacementTextTemplate, kDefaultReplacementTemplate);
}

}  // namespace
