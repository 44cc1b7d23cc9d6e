#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondemand/nvstrods/task_settings.h"

namespace velmoran::nvstrods {
namespace {

struct ListCase {
  std::string text;
  std::vector<CellListItem> expected;
};

TEST(ParseCellList, ReadsNamesQuotesAndAttributes) {
  const ListCase cases[] = {
      {"\"Public Folders/Sales\",recursive\r\nSupport\\Archive\\",
       {{"Public Folders/Sales", {"recursive"}}, {"Support\\Archive\\", {}}}},
      {"\"The \"\"best\"\" folder\",1", {{"The \"best\" folder", {"1"}}}},
      {"\"unterminated, still\nnext", {{"next", {}}}},
      {"   \"quoted after blanks\"", {{"quoted after blanks", {}}}},
      {"a\"b\"\"c", {{"a\"b\"c", {}}}},  // quotes inside an unquoted name
      {"name, recursive,1", {{"name", {" recursive", "1"}}}},
      {",lonely comma\n\n\r\n", {{"lonely comma", {}}}},
      {"\"\",x", {}},                    // an empty name is no entry
      {"\"in \"quotes\"x", {{"in ", {}}}},  // after the closing quote: ignored
      {"one\rtwo\nthree", {{"one", {}}, {"two", {}}, {"three", {}}}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<CellListItem> got;
    ParseCellList(c.text, got);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, c.expected[i].Name);
      EXPECT_EQ(got[i].Attributes, c.expected[i].Attributes);
    }
  }
}

TEST(ParseCellList, FolderListsAreNormalisedAndMarkedRecursive) {
  CFolderTable folders;
  ReadFolderListText("\"Public Folders/Sales\",recursive\nSupport\\Archive\\\nx, recursive\ny,1", folders);
  const std::vector<CFolderEntry> entries = folders.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name(), "/Public Folders/Sales");
  EXPECT_TRUE(entries[0].m_include_subfolders);
  EXPECT_EQ(entries[1].name(), "/Support/Archive");
  EXPECT_FALSE(entries[1].m_include_subfolders);
  EXPECT_EQ(entries[2].name(), "/x");
  EXPECT_FALSE(entries[2].m_include_subfolders);  // " recursive" is another word
  EXPECT_EQ(entries[3].name(), "/y");
  EXPECT_TRUE(entries[3].m_include_subfolders);

  CMailboxTable mailboxes;
  ReadMailboxListText("\"Doe, John\",ignored\nJane", mailboxes);
  ASSERT_EQ(mailboxes.size(), 2u);
  EXPECT_NE(mailboxes.find("Doe, John"), nullptr);
}

TEST(TaskSettings, ManualScanWithoutPolicyTakesTheDefaults) {
  test::SetProcessorCount(8);
  TaskSettingsStore store(nullptr, nullptr);
  EXPECT_TRUE(store.GetODSSettings().isEmpty());
  ASSERT_TRUE(store.ReadODSSettings(""));
  const ods::ODSSettingsPtr s = store.GetODSSettings();
  EXPECT_EQ(s->Mailboxes.Mode, 1u);
  EXPECT_EQ(s->PublicFolders.Mode, 1u);
  EXPECT_TRUE(s->IncrementalScan);
  EXPECT_FALSE(s->AttachFiltering.Enabled);
  EXPECT_TRUE(s->AttachFiltering.Quarantine);
  EXPECT_TRUE(s->VirusScanning.Enabled && s->VirusScanning.HeuristicScanning && s->VirusScanning.AttemptToDisinfect);
  EXPECT_TRUE(s->ArchiveProcessing.Enabled);
  EXPECT_EQ(s->ArchiveProcessing.MaxNestedLevel, 3u);
  EXPECT_EQ(s->MaxNestedLevel, 3u);
  EXPECT_TRUE(s->UseFileTypeRecognition);
  ASSERT_FALSE(s->GraywareSettings.isEmpty());
  EXPECT_TRUE(s->GraywareSettings->m_Enabled);
  EXPECT_EQ(s->GraywareSettings->m_Action, 1);
  EXPECT_EQ(s->ConcurrentTransactionsCount, 17u);
  EXPECT_TRUE(s->TaskID.empty());
  EXPECT_FALSE(s->InitialScanning);
  // A scheduled task cannot be read without a session; the record stays.
  EXPECT_FALSE(store.ReadODSSettings("T1"));
  EXPECT_EQ(store.GetODSSettings().get(), s.get());
  test::SetProcessorCount(0);
}

}  // namespace
}  // namespace velmoran::nvstrods
