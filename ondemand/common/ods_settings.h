#pragma once
// The settings record of one on-demand scan task (the on-demand scanner's
// CSettings::ODSSettings): read once from policy before the task starts and
// never changed afterwards but for InitialScanning. Readers hold counted
// references (ODSSettingsPtr), so a running task keeps its record when the
// next task's record replaces it in the settings store.
//
// Copying a record (the item scanner takes a private copy per message) copies
// every flag, number, match list and template as a value, while the store
// selections' included and excluded tables and the grayware object are
// shared: a change to a shared table is seen through every copy, a change to
// a copy's option group by no other copy.
//
// The members' initialisers are the defaults of a task's read
// (nvstrods/task_settings.cpp reads one row per member): a flag or number
// holds its default, a match list or template the name of the built-in one
// it defaults to, inactive until the read looks the name up.
//
// Texts are UTF-8.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/settings/builtin_names.h"
#include "foundation/settings/entries.h"
#include "foundation/settings/refcount.h"
#include "foundation/settings/settings.h"

namespace velmoran::ods {

// An unread default: the name of the list or template, inactive.
inline CMatchlistEntry NamedList(const char* name) {
  CMatchlistEntry entry;
  entry.m_name = name;
  return entry;
}
inline CTemplateEntry NamedTemplate(const char* name) {
  CTemplateEntry entry;
  entry.m_name = name;
  return entry;
}

// Stripping of attachments by file name or type.
struct AttachFilteringGroup {
  bool Enabled = false;
  CMatchlistEntry AttachmentsToStrip = NamedList(settings::kDisallowedFilesList);
  CMatchlistEntry Exclusions;
  bool Quarantine = true;
  CMatchlistEntry QuarantineExclusions;  // stripped attachments not quarantined
  CTemplateEntry Replacement = NamedTemplate(settings::kDefaultReplacementTemplate);
};

// Virus scanning of attachments.
struct VirusScanningGroup {
  bool Enabled = true;
  bool HeuristicScanning = true;
  CMatchlistEntry AttachmentsToScan = NamedList(settings::kUnsafeFilesList);
  CMatchlistEntry Exclusions;
  bool AttemptToDisinfect = true;
  bool Quarantine = true;
  CMatchlistEntry QuarantineExclusions;  // threat names not quarantined
  CTemplateEntry Replacement = NamedTemplate(settings::kDefaultReplacementTemplate);
};

// Scanning inside archives.
struct ArchiveProcessingGroup {
  bool Enabled = true;
  CMatchlistEntry AttachmentsToScan = NamedList(settings::kUnsafeFilesList);  // archive members scanned
  CMatchlistEntry Exclusions;                                                 // archive members not scanned
  uint32_t MaxNestedLevel = 3;                                                // below 1 means 255
  uint32_t ActionOnExceededNestLevels = 1;
  uint32_t ActionOnPwdProtectedArchives = 1;
  bool QuarantineDropped = true;
  bool DetectDisallowedFiles = false;
  CMatchlistEntry DisallowedFiles = NamedList(settings::kDisallowedFilesList);
  uint32_t ActionOnArchivesWithDisallowedFiles = 1;
};

// A task's grayware handling as read; the record holds it as a shared
// CSettings::StorageGraywareScanningSettings made from these values.
struct GraywareGroup {
  bool Enabled = true;
  uint32_t Action = 1;  // 1 report only, 2 drop the attachment
  CMatchlistEntry ExclusionList;
  bool Quarantine = true;
  CMatchlistEntry DoNotQuarantineList;
  CTemplateEntry Replacement = NamedTemplate(settings::kDefaultReplacementTemplate);
};

// Which mailboxes or public folders a task scans. Mode: 0 none, 1 all, 2 only
// the included entries, 3 all but the excluded ones. The tables are shared
// between copies (never null once the settings are read).
template <class Table>
struct StoreSelection {
  uint32_t Mode = 1;
  std::shared_ptr<Table> Included = std::make_shared<Table>();
  std::shared_ptr<Table> Excluded = std::make_shared<Table>();
};
using MailboxSelection = StoreSelection<CMailboxTable>;
using FolderSelection = StoreSelection<CFolderTable>;

// The record's values; copying them has the copy semantics described above.
struct ODSSettingsValues {
  bool IncrementalScan = true;
  uint32_t ConcurrentTransactionsCount = 0;  // 2 × processors + 1, not read from policy
  bool UseFileTypeRecognition = true;
  uint32_t MaxNestedLevel = 3;  // embedded messages followed; 0 = no limit
  std::string TaskID;           // empty for a manual or initial scan
  std::string TaskName;
  bool InitialScanning = false;
  AttachFilteringGroup AttachFiltering;
  VirusScanningGroup VirusScanning;
  ArchiveProcessingGroup ArchiveProcessing;
  FolderSelection PublicFolders;
  MailboxSelection Mailboxes;
  CSettings::GrayHolder GraywareSettings;  // shared; may be empty
};

class ODSSettings : public NVCL::CRefCountedMT, public ODSSettingsValues {
 public:
  ODSSettings() = default;
  explicit ODSSettings(const ODSSettingsValues& values) : ODSSettingsValues(values) {}
  // A copy starts with a reference count of its own.
  ODSSettings(const ODSSettings& other) : NVCL::CRefCountedMT(), ODSSettingsValues(other) {}
  ODSSettings& operator=(const ODSSettings&) = delete;

  // Traces every field but the three disallowed-files members of the
  // archive group, ending with "End of OD Settings Dump.".
  void Dump() const;
};

using ODSSettingsPtr = NVCL::CRefCountedPtr<ODSSettings>;

namespace test {
// A record with every switch off, every number 0 and every list, template
// and selection empty, for tests that turn on only what they show.
ODSSettingsValues AllOff();
}  // namespace test

}  // namespace velmoran::ods
