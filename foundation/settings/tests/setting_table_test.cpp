#include "foundation/settings/setting_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/store_scan_settings.h"

namespace {

using namespace velmoran::settings;
namespace oid = velmoran::oid;

struct Values {
  int32_t count = 7;
  uint32_t timeout = 30;    // s
  uint32_t maxSize = 2048;  // bytes
  bool enabled = true;
  std::string address = "127.0.0.1";
  std::string password;
};

const Row<Values> kRows[] = {
    {"1.1", "Count", &Values::count},
    {"1.2", "Timeout", &Values::timeout, Unit::Hundredths},
    {"1.3", "MaxSize", &Values::maxSize, Unit::Kilobytes},
    {"1.4", "Enabled", &Values::enabled},
    {"1.5", "Address", &Values::address},
    {"1.6", "Password", &Values::password, Unit::Plain, true},
};

// Policy held in maps: a variable in `failing` fails with its error, one in
// none of the maps does not exist (as the agent answers for a variable that
// nobody has set).
struct FakePolicy : IPolicySource {
  std::map<std::string, int32_t> ints;
  std::map<std::string, std::string> texts;
  std::map<std::string, int32_t> failing;
  std::vector<std::string> asked;
  int32_t GetInt(const char* oid, int32_t& value, int32_t) override { return Get(oid, ints, value); }
  int32_t GetText(const char* oid, std::string& value, const std::string&) override { return Get(oid, texts, value); }

 private:
  template <class T>
  int32_t Get(const char* oid, const std::map<std::string, T>& values, T& value) {
    asked.push_back(oid);
    if (auto error = failing.find(oid); error != failing.end()) return error->second;
    auto it = values.find(oid);
    if (it == values.end()) return ZBP_E_NO_OID;
    value = it->second;
    return 0;
  }
};

TEST(SettingTable, ReadsRowsInOrderConvertingUnits) {
  FakePolicy policy;
  policy.ints = {{"1.1", 3}, {"1.2", 4599}, {"1.3", 5}, {"1.4", 0}};
  policy.texts = {{"1.5", "10.0.0.1"}, {"1.6", "secret"}};
  Values v;
  std::vector<std::string> failed;
  EXPECT_EQ(0u, ReadRows<Values>(kRows, policy, v, [&](const Row<Values>& r, int32_t) { failed.push_back(r.label); }));
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ((std::vector<std::string>{"1.1", "1.2", "1.3", "1.4", "1.5", "1.6"}), policy.asked);
  EXPECT_EQ(3, v.count);
  EXPECT_EQ(45u, v.timeout);  // 45.99 s: the remainder is dropped
  EXPECT_EQ(5u * 1024u, v.maxSize);
  EXPECT_FALSE(v.enabled);
  EXPECT_EQ("10.0.0.1", v.address);
  EXPECT_EQ("secret", v.password);
}

TEST(SettingTable, RowsNotReadTakeTheirDefaultsAndOnlyFailuresAreReported) {
  FakePolicy policy;
  policy.ints = {{"1.1", 3}};
  policy.failing = {{"1.2", ZBP_E_TYPE}, {"1.5", ZBP_E_BUFFER}, {"1.4", static_cast<int32_t>(NVMA_E_TIMEOUT)}};
  Values v;
  v.timeout = 99;  // a value from an earlier read does not survive a failed one
  v.address = "earlier";
  v.maxSize = 1;  // nor one from before a variable that does not exist
  v.password = "earlier";
  std::vector<std::pair<std::string, int32_t>> failed;
  EXPECT_EQ(3u, ReadRows<Values>(kRows, policy, v,
                                 [&](const Row<Values>& r, int32_t rc) { failed.emplace_back(r.label, rc); }));
  EXPECT_EQ((std::vector<std::pair<std::string, int32_t>>{
                {"Timeout", ZBP_E_TYPE}, {"Enabled", static_cast<int32_t>(NVMA_E_TIMEOUT)}, {"Address", ZBP_E_BUFFER}}),
            failed)
      << "MaxSize and Password do not exist yet: no failure";
  EXPECT_EQ(3, v.count);
  EXPECT_EQ(30u, v.timeout);
  EXPECT_EQ(2048u, v.maxSize);
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ("127.0.0.1", v.address);
  EXPECT_EQ("", v.password);

  // One row alone: a variable that does not exist reads as its default.
  v.maxSize = 1;
  EXPECT_EQ(0, ReadRow(kRows[2], policy, v));
  EXPECT_EQ(2048u, v.maxSize);
  EXPECT_EQ(ZBP_E_TYPE, ReadRow(kRows[1], policy, v));
}

TEST(SettingTable, DumpShowsRowsInOrderAndHidesSecrets) {
  Values v;
  std::vector<std::string> lines;
  auto collect = [&](const std::string& l) { lines.push_back(l); };
  DumpRows<Values>(kRows, v, collect);
  EXPECT_EQ((std::vector<std::string>{"Count: 7", "Timeout: 30", "MaxSize: 2048", "Enabled: 1", "Address: 127.0.0.1",
                                      "Password: (not set)"}),
            lines);
  v.password = "hunter2";
  EXPECT_EQ("(set)", ValueText(kRows[5], v));
}

TEST(SettingTable, RowsAreFoundByLabelWithTheirMemberType) {
  const Row<Values>* row = FindRow<Values>(kRows, "Timeout");
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(&Values::timeout, MemberOf<uint32_t>(*row));
  EXPECT_EQ(nullptr, MemberOf<int32_t>(*row));
  EXPECT_EQ(nullptr, FindRow<Values>(kRows, "timeout"));
}

// The variables asked for, each without its base.
std::vector<std::string> Suffixes(const std::vector<std::string>& asked, const std::string& base) {
  std::vector<std::string> out;
  for (const std::string& o : asked) out.push_back(o.rfind(base, 0) == 0 ? o.substr(base.size()) : "(other) " + o);
  return out;
}

TEST(SettingTable, AGroupUnderTwoBasesAsksTheSameRowsWithEachBasesDefaults) {
  FakePolicy policy;
  policy.ints = {
      {std::string(velmoran::oid::kBackgroundStoreScan) + velmoran::oid::store_scan::kMaxArchiveNestedLevel, 7},
      {std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kVirusScanMessageBody, 0}};
  StoreScanSettings realtime, background;
  BasedSource realtimeSource(policy, oid::kRealtimeStoreScan);
  ReadRows(StoreScanRows(), realtimeSource, realtime, Defaults<StoreScanSettings>(), {});
  const std::vector<std::string> realtimeAsked = policy.asked;
  policy.asked.clear();
  BasedSource backgroundSource(policy, oid::kBackgroundStoreScan);
  ReadRows(StoreScanRows(), backgroundSource, background, BackgroundStoreScanDefaults(), {});

  ASSERT_EQ(realtimeAsked.size(), 17u);
  EXPECT_EQ(realtimeAsked.front(),
            std::string(velmoran::oid::kRealtimeStoreScan) + velmoran::oid::store_scan::kVirusScanMailboxes);
  EXPECT_EQ(policy.asked.back(),
            std::string(velmoran::oid::kBackgroundStoreScan) + velmoran::oid::store_scan::kUseFileTypeRecognition);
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
  EXPECT_EQ(background.virusScanAttachmentsList, kUnsafeFilesList);
  EXPECT_EQ(background.virusScanReplacementTextTemplate, kDefaultReplacementTemplate);
}

TEST(SettingTable, UnitsRoundTripThroughThePolicyDefault) {
  EXPECT_EQ(3000, ToPolicyUnit(Unit::Hundredths, 30));
  EXPECT_EQ(2, ToPolicyUnit(Unit::Kilobytes, 2048));
  EXPECT_EQ(-1, ToPolicyUnit(Unit::Plain, -1));
  EXPECT_EQ(0xFFFFFC00, FromPolicyUnit(Unit::Kilobytes, -1));
}

TEST(SettingTable, SnapshotsStayWholeAcrossPublishes) {
  Snapshot<Values> store;
  auto before = store.get();
  EXPECT_EQ(0u, store.generation());
  Values next;
  next.count = 42;
  store.publish(next);
  EXPECT_EQ(7, before->count);
  EXPECT_EQ(42, store.get()->count);
  EXPECT_EQ(1u, store.generation());
}

}  // namespace
