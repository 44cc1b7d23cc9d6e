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
// Texts are UTF-8.
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/settings/entries.h"
#include "foundation/settings/refcount.h"
#include "foundation/settings/settings.h"

namespace velmoran::ods {

// Stripping of attachments by file name or type.
struct AttachFilteringGroup {
  bool Enabled = false;
  CMatchlistEntry AttachmentsToStrip;
  CMatchlistEntry Exclusions;
  bool Quarantine = false;
  CMatchlistEntry QuarantineExclusions;  // stripped attachments not quarantined
  CTemplateEntry Replacement;
};

// Virus scanning of attachments.
struct VirusScanningGroup {
  bool Enabled = false;
  bool HeuristicScanning = false;
  CMatchlistEntry AttachmentsToScan;
  CMatchlistEntry Exclusions;
  bool AttemptToDisinfect = false;
  bool Quarantine = false;
  CMatchlistEntry QuarantineExclusions;  // threat names not quarantined
  CTemplateEntry Replacement;
};

// Scanning inside archives.
struct ArchiveProcessingGroup {
  bool Enabled = false;
  CMatchlistEntry AttachmentsToScan;  // archive members scanned
  CMatchlistEntry Exclusions;         // archive members not scanned
  uint32_t MaxNestedLevel = 0;        // below 1 means 255
  uint32_t ActionOnExceededNestLevels = 0;
  uint32_t ActionOnPwdProtectedArchives = 0;
  bool QuarantineDropped = false;
  bool DetectDisallowedFiles = false;
  CMatchlistEntry DisallowedFiles;
  uint32_t ActionOnArchivesWithDisallowedFiles = 0;
};

// Which mailboxes or public folders a task scans. Mode: 0 none, 1 all, 2 only
// the included entries, 3 all but the excluded ones. The tables are shared
// between copies (never null once the settings are read).
template <class Table>
struct StoreSelection {
  uint32_t Mode = 0;
  std::shared_ptr<Table> Included = std::make_shared<Table>();
  std::shared_ptr<Table> Excluded = std::make_shared<Table>();
};
using MailboxSelection = StoreSelection<CMailboxTable>;
using FolderSelection = StoreSelection<CFolderTable>;

// The record's values; copying them has the copy semantics described above.
struct ODSSettingsValues {
  bool IncrementalScan = false;
  uint32_t ConcurrentTransactionsCount = 0;  // 2 × processors + 1
  bool UseFileTypeRecognition = false;
  uint32_t MaxNestedLevel = 0;  // embedded messages followed; 0 = no limit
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

}  // namespace velmoran::ods
