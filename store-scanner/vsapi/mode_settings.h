#pragma once
// The store scanner's settings of one scan mode (real-time or background),
// typed, as one item reads them: the filters (mailboxes, public folders,
// bodies, attachments) and what its scan request reads (virus check,
// archives, quarantine, replacement, grayware).
//
// The values come from the settings store's store-scanning groups, read
// whole with their mode's file lists, template and tables resolved
// (CSettings::getRealtimeStoreScan and getBackgroundStoreScan). Both views
// are the group's values struct itself (foundation/settings/
// store_scan_settings.h: its rows, and its member initialisers as the
// real-time defaults, BackgroundStoreScanDefaults for the background ones),
// read as they are, with what the read resolves beside them: a new setting
// of the group is a member and a row there and the code that reads it here;
// nothing here names a setting or writes a default of its own.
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

// Which items of the mode are scanned: the group's values (virusScanMailboxes,
// virusScanPublicFolders, virusScanMessageBody, useFileTypeRecognition) and
// its tables and attachment lists resolved.
struct FilterSettings : settings::StoreScanSettings {
  std::vector<CMailboxEntry> includedMailboxes, excludedMailboxes;
  std::vector<CFolderEntry> includedFolders, excludedFolders;
  CMatchlistEntry includedAttachments, excludedAttachments;
};

// What a scan request of the mode reads: the group's values and its lists,
// template and grayware group resolved.
struct RequestSettings : settings::StoreScanSettings {
  // Background only.
  bool heuristics = settings::Defaults<settings::BackgroundScanSettings>().backgroundVirusScanHeuristic != 0;
  CMatchlistEntry archiveIncluded, archiveExcluded;
  CMatchlistEntry quarantineExcluded;
  CTemplateEntry replacement;
  CSettings::GrayHolder gray;  // null: grayware is not looked for
};

// One mode's settings: the two views the item's road takes.
struct ModeSettings {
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
