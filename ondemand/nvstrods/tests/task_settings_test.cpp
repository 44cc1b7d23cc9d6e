#include "ondemand/nvstrods/task_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/builtin_names.h"
#include "standins/agent/nvma_types.h"

namespace velmoran::nvstrods {
namespace {

struct TaskKey {
  uint32_t column;
  const char* oid;
};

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

// A read without policy gives exactly what a new record holds: each default
// is the member's initialiser and nothing else.
TEST(TaskSettings, AReadWithoutPolicyHoldsTheNewRecordsValues) {
  test::SetProcessorCount(1);
  TaskSettingsStore store(nullptr, nullptr);
  ASSERT_TRUE(store.ReadODSSettings(""));
  const ods::ODSSettingsPtr s = store.GetODSSettings();
  const ods::ODSSettingsValues fresh;
  EXPECT_EQ(s->Mailboxes.Mode, fresh.Mailboxes.Mode);
  EXPECT_EQ(s->PublicFolders.Mode, fresh.PublicFolders.Mode);
  EXPECT_EQ(s->IncrementalScan, fresh.IncrementalScan);
  EXPECT_EQ(s->UseFileTypeRecognition, fresh.UseFileTypeRecognition);
  EXPECT_EQ(s->MaxNestedLevel, fresh.MaxNestedLevel);
  EXPECT_EQ(s->AttachFiltering.Enabled, fresh.AttachFiltering.Enabled);
  EXPECT_EQ(s->AttachFiltering.Quarantine, fresh.AttachFiltering.Quarantine);
  EXPECT_EQ(s->VirusScanning.Enabled, fresh.VirusScanning.Enabled);
  EXPECT_EQ(s->VirusScanning.HeuristicScanning, fresh.VirusScanning.HeuristicScanning);
  EXPECT_EQ(s->VirusScanning.AttemptToDisinfect, fresh.VirusScanning.AttemptToDisinfect);
  EXPECT_EQ(s->VirusScanning.Quarantine, fresh.VirusScanning.Quarantine);
  EXPECT_EQ(s->ArchiveProcessing.Enabled, fresh.ArchiveProcessing.Enabled);
  EXPECT_EQ(s->ArchiveProcessing.MaxNestedLevel, fresh.ArchiveProcessing.MaxNestedLevel);
  EXPECT_EQ(s->ArchiveProcessing.ActionOnExceededNestLevels, fresh.ArchiveProcessing.ActionOnExceededNestLevels);
  EXPECT_EQ(s->ArchiveProcessing.ActionOnPwdProtectedArchives, fresh.ArchiveProcessing.ActionOnPwdProtectedArchives);
  EXPECT_EQ(s->ArchiveProcessing.QuarantineDropped, fresh.ArchiveProcessing.QuarantineDropped);
  EXPECT_EQ(s->ArchiveProcessing.DetectDisallowedFiles, fresh.ArchiveProcessing.DetectDisallowedFiles);
  EXPECT_EQ(s->ArchiveProcessing.ActionOnArchivesWithDisallowedFiles,
            fresh.ArchiveProcessing.ActionOnArchivesWithDisallowedFiles);
  test::SetProcessorCount(0);
}

// Answers a row from its manual-scan variable or, for a scheduled task, its
// column: a value given as number or text, an unreadable (malformed) one, or
// none (missing).
class FakeTaskSource : public ITaskSource {
 public:
  explicit FakeTaskSource(bool byColumn) : m_byColumn(byColumn) {}
  void SetInt(const TaskKey& key, int32_t v) { m_ints[Key(key)] = v; }
  void SetText(const TaskKey& key, std::string v) { m_texts[Key(key)] = std::move(v); }
  void SetMalformed(const TaskKey& key) { m_malformed.insert(Key(key)); }

  int32_t Integer(uint32_t column, const char* oid, int32_t& value) override {
    const std::string key = Key({column, oid});
    if (m_malformed.count(key) != 0) return ZBP_E_TYPE;
    const auto it = m_ints.find(key);
    if (it == m_ints.end()) return ZBP_E_NO_OID;
    value = it->second;
    return 0;
  }
  int32_t Text(uint32_t column, const char* oid, std::string& value) override {
    const std::string key = Key({column, oid});
    if (m_malformed.count(key) != 0) return ZBP_E_TYPE;
    const auto it = m_texts.find(key);
    if (it == m_texts.end()) return ZBP_E_NO_OID;
    value = it->second;
    return 0;
  }

 private:
  std::string Key(const TaskKey& key) const { return m_byColumn ? std::to_string(key.column) : key.oid; }
  bool m_byColumn;
  std::map<std::string, int32_t> m_ints;
  std::map<std::string, std::string> m_texts;
  std::set<std::string> m_malformed;
};

CMatchlistEntry ActiveList(const char* name) { return CMatchlistEntry{true, name, 1, "*.x\n"}; }
CTemplateEntry ActiveTemplate(const char* name) { return CTemplateEntry{true, name, "subject", "body"}; }

// The built-in lists and template, and one of each that a policy names.
NamedEntries StoreEntries() {
  NamedEntries named;
  for (const char* name : {settings::kUnsafeFilesList, settings::kDisallowedFilesList, "Picked List"})
    named.lists.push_back(ActiveList(name));
  for (const char* name : {settings::kDefaultReplacementTemplate, "Picked Template"})
    named.templates.push_back(ActiveTemplate(name));
  return named;
}

// Every row of a table: missing, it keeps the member's default (a list or
// template: the store's entry of the default's name); present, its value;
// malformed, the default again. Each row is read alone into a new struct.
template <class V>
void CheckRows(std::span<const TaskRow<V>> rows, bool byColumn) {
  const NamedEntries named = StoreEntries();
  std::set<uint32_t> columns;
  std::set<std::string> oids;
  for (const TaskRow<V>& row : rows) {
    SCOPED_TRACE(std::string(row.label) + (byColumn ? " (scheduled)" : " (manual)"));
    EXPECT_TRUE(columns.insert(row.column).second) << "column read twice";
    EXPECT_TRUE(oids.insert(row.oid).second) << "variable read twice";
    const TaskKey key{row.column, row.oid};
    std::visit(
        [&](auto member) {
          const V fresh{};
          const auto& initial = member(const_cast<V&>(fresh));
          using M = std::remove_cvref_t<decltype(initial)>;
          M expectedDefault = initial, present = initial;
          FakeTaskSource given(byColumn), malformed(byColumn);
          malformed.SetMalformed(key);
          if constexpr (std::is_same_v<M, bool>) {
            present = !initial;
            given.SetInt(key, initial ? 0 : 7);  // any non-zero value is true
          } else if constexpr (std::is_same_v<M, uint32_t>) {
            present = initial + 4;
            given.SetInt(key, static_cast<int32_t>(present));
          } else if constexpr (std::is_same_v<M, CMatchlistEntry>) {
            expectedDefault = named.list(initial.m_name);
            present = named.list("picked list");  // names match without regard to case
            given.SetText(key, "picked list");
          } else {
            expectedDefault = named.templ(initial.m_name);
            present = named.templ("PICKED TEMPLATE");
            given.SetText(key, "PICKED TEMPLATE");
          }
          FakeTaskSource missing(byColumn);
          for (auto& [source, expected, what] :
               {std::tuple<FakeTaskSource&, const M&, const char*>{missing, expectedDefault, "missing"},
                {given, present, "present"},
                {malformed, expectedDefault, "malformed"}}) {
            V values{};
            ReadTaskRows(std::span<const TaskRow<V>>(&row, 1), source, named, values);
            EXPECT_TRUE(member(values) == expected) << what;
          }
        },
        row.field);
  }
}

TEST(TaskSettings, EveryRowReadsItsValueAndKeepsItsDefault) {
  for (const bool scheduled : {false, true}) {
    CheckRows(TaskRows(), scheduled);
    CheckRows(GraywareRows(), scheduled);
  }
  // A list or template name that the store does not hold gives an empty,
  // inactive entry; the built-in defaults resolve when the store holds them.
  FakeTaskSource source(false);
  source.SetText({19, oid::kManualVirusScanAttachmentsList}, "No Such List");
  ods::ODSSettingsValues values;
  ReadTaskRows(TaskRows(), source, StoreEntries(), values);
  EXPECT_EQ(values.VirusScanning.AttachmentsToScan, CMatchlistEntry());
  EXPECT_EQ(values.ArchiveProcessing.AttachmentsToScan, ActiveList(settings::kUnsafeFilesList));
  EXPECT_EQ(values.AttachFiltering.AttachmentsToStrip, ActiveList(settings::kDisallowedFilesList));
  EXPECT_EQ(values.VirusScanning.Replacement, ActiveTemplate(settings::kDefaultReplacementTemplate));
  EXPECT_EQ(values.VirusScanning.Exclusions, CMatchlistEntry());
}

}  // namespace
}  // namespace velmoran::nvstrods
