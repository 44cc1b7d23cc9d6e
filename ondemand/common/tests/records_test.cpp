#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ondemand/common/ods_settings.h"
#include "ondemand/common/scan_result.h"

namespace velmoran::ods {
namespace {

std::unique_ptr<CScanResult> Record(const char* name, const char* message, uint32_t type) {
  auto r = std::make_unique<CScanResult>();
  r->Fill(name, message, nullptr, nullptr, 10, nullptr, type);
  return r;
}

TEST(ScanResultList, CountsByKindAndRemovalAndKeepsOrder) {
  CScanResult::Placeholders placeholders;
  placeholders.fileName = "<none>";
  placeholders.quarantineId = "N/A";
  CScanResult::SetPlaceholders(placeholders);
  CScanResultList list;
  EXPECT_FALSE(list.Insert(nullptr));
  EXPECT_TRUE(list.Insert(Record("a.exe", "Eicar", kFindingInfection | kResultRemoved)));
  EXPECT_TRUE(list.Insert(Record(nullptr, "Heur", kFindingSuspicious)));
  EXPECT_TRUE(list.Insert(Record("b.exe", "Adware", kFindingGrayware | kResultRemoved)));
  EXPECT_TRUE(list.Insert(Record("c.zip", "Clam", kFindingInfection)));
  EXPECT_TRUE(list.Insert(Record("d.bat", "stripped", kFindingDisallowed | kResultRemoved)));
  EXPECT_EQ(list.Count(), 5u);
  EXPECT_EQ(list.Infections(), 2u);
  EXPECT_EQ(list.Suspicious(), 1u);
  EXPECT_EQ(list.Grayware(), 1u);
  EXPECT_EQ(list.Removed(), 3u);
  EXPECT_EQ(list.LastInfectionMessage(), "Clam");

  std::vector<std::string> names;
  list.ForEach([](const CScanResult& r, void* out, void*) { static_cast<std::vector<std::string>*>(out)->push_back(r.FileName + "/" + r.QuarantineId); },
               &names, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"a.exe/N/A", "<none>/N/A", "b.exe/N/A", "c.zip/N/A", "d.bat/N/A"}));
  list.ForEach(nullptr, nullptr, nullptr);
  CScanResult::SetPlaceholders({});
}

TEST(OdsSettings, CopiesGroupsByValueAndSharesTablesAndGrayware) {
  ODSSettingsPtr task(new ODSSettings);
  task->AttachFiltering.Enabled = true;
  task->GraywareSettings = new CSettings::StorageGraywareScanningSettings;
  ODSSettingsPtr copy(new ODSSettings(*task));

  copy->AttachFiltering.Enabled = false;  // a wrapped document's copy
  EXPECT_TRUE(task->AttachFiltering.Enabled);

  auto entry = std::make_unique<CMailboxEntry>();
  entry->setName("user@example.com");
  task->Mailboxes.Included->add(std::move(entry));
  EXPECT_EQ(copy->Mailboxes.Included->size(), 1u);
  EXPECT_EQ(copy->GraywareSettings.get(), task->GraywareSettings.get());
}

}  // namespace
}  // namespace velmoran::ods
