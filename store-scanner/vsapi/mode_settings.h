#pragma once
// The store scanner's settings of one scan mode (real-time or background),
// typed, as one item reads them: the filters (mailboxes, public folders,
// bodies, attachments) and what its scan request reads (virus check,
// archives, quarantine, replacement, grayware).
//
// The values come from the settings store's store-scanning groups, read
// whole with their mode's file lists, template and tables resolved
// (CSettings::getRealtimeStoreScan and getBackgroundStoreScan). Their rows
// and defaults are foundation/settings/store_scan_settings.h: the member
// initialisers of StoreScanSettings for the real-time mode,
// BackgroundStoreScanDefaults for the background one. The member
// initialisers below take those values (a struct made here without a read
// holds the real-time defaults); nothing here names a setting or writes a
// default of its own.
//
// ModeSettingsStore publishes both modes whole at each read of the settings
// store (refresh). An item takes its mode's snapshot once (get) and keeps it
// for its whole road: a later refresh publishes new snapshots and never
// changes one in use. Before the first refresh, and for a mode the store has
// not read, a mode holds its defaults. Every call is thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/settings/entries.h"
#include "foundation/settings/setting_table.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/store_scan_settings.h"

namespace velmoran::storescan {

enum class ScanMode { kRealtime, kBackground };

// The defaults of a mode's group.
const settings::StoreScanSettings& StoreScanDefaults(ScanMode mode);

namespace detail {
inline const settings::StoreScanSettings& RealtimeDefaults() { return StoreScanDefaults(ScanMode::kRealtime); }
}  // namespace detail

// Which items of the mode are scanned.
struct FilterSettings {
  int32_t mailboxMode = detail::RealtimeDefaults().virusScanMailboxes;
  std::vector<CMailboxEntry> includedMailboxes, excludedMailboxes;
  int32_t folderMode = detail::RealtimeDefaults().virusScanPublicFolders;
  std::vector<CFolderEntry> includedFolders, excludedFolders;
  bool scanBodies = detail::RealtimeDefaults().virusScanMessageBody != 0;
  CMatchlistEntry includedAttachments, excludedAttachments;
  bool useRecogniser = detail::RealtimeDefaults().useFileTypeRecognition != 0;
};

// What a scan request of the mode reads.
struct RequestSettings {
  int32_t virusCheck = detail::RealtimeDefaults().virusScanDisinfection;
  // Background only.
  bool heuristics = settings::Defaults<settings::BackgroundScanSettings>().backgroundVirusScanHeuristic != 0;
  bool scanArchive = detail::RealtimeDefaults().virusScanInsideArchive != 0;
  int32_t maxNestedArchive = detail::RealtimeDefaults().maxArchiveNestedLevel;
  bool suspectNestedArchive = detail::RealtimeDefaults().actionOnArchivesExceededNestLevels != 0;
  bool suspectPasswordArchive = detail::RealtimeDefaults().actionOnPwdProtectedArchives != 0;
  CMatchlistEntry archiveIncluded, archiveExcluded;
  bool quarantineInfected = detail::RealtimeDefaults().virusScanQuarantineInfected != 0;
  CMatchlistEntry quarantineExcluded;
  bool quarantineSuspiciousArchives = detail::RealtimeDefaults().quarantineDroppedArchives != 0;
  CTemplateEntry replacement;
  CSettings::GrayHolder gray;  // null: grayware is not looked for
};

// One mode's settings: its group's values as read, and the two views the
// item's road takes.
struct ModeSettings {
  settings::StoreScanSettings values;
  FilterSettings filters;
  RequestSettings request;
};

// A mode's settings from its group as read (nullopt: not read, its
// defaults), the background heuristics switch and the mode's grayware group.
ModeSettings ModeSettingsOf(ScanMode mode, const std::optional<CSettings::StoreScanGroup>& group, bool heuristics,
                            CSettings::GrayHolder gray);
// The same, read from the settings store.
ModeSettings ReadModeSettings(CSettings& settings, ScanMode mode);

class ModeSettingsStore {
 public:
  ModeSettingsStore();
  // Takes both modes from the settings store and publishes them.
  void refresh(CSettings& settings);
  // The mode's current snapshot; it never changes while held.
  std::shared_ptr<const ModeSettings> get(ScanMode mode) const;

 private:
  settings::Snapshot<ModeSettings> m_realtime, m_background;
};

}  // namespace velmoran::storescan
