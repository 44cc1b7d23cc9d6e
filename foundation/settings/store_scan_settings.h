#pragma once
// The store-scanning groups of policy. The real-time group (base
// oid::kRealtimeStoreScan) and the background group (oid::kBackgroundStoreScan)
// hold the same settings under their bases: one values struct, one table of
// rows whose OIDs are suffixes (oid::store_scan), read twice through a
// BasedSource. The background group differs in two defaults, which
// BackgroundStoreScanDefaults holds. Beside them: the settings only one mode
// has (full OIDs), and the grayware group below each base.
//
// File lists and message templates are held by name; the settings store
// looks the names up in its tables. The mailbox and folder tables of the
// group are read by the store, not through rows; GroupTables names them
// with their columns. Labels are the policy names
// without the mode ("VirusScanMailboxes" for "RealtimeVirusScanMailboxes").
#include <cstdint>
#include <span>
#include <string>

#include "foundation/settings/builtin_names.h"
#include "foundation/settings/setting_table.h"

namespace velmoran::settings {

// Flags hold the integer policy gives (zero: off).
struct StoreScanSettings {
  int32_t virusScanMailboxes = 1;
  int32_t virusScanPublicFolders = 1;
  int32_t virusScanMessageBody = 1;
  std::string virusScanAttachmentsList = kUnsafeFilesList;
  std::string virusScanExcludedAttachmentsList;
  int32_t virusScanDisinfection = 1;
  int32_t virusScanQuarantineInfected = 1;
  std::string virusScanQuarantineExcludedList = kMassMailerWormsList;
  std::string virusScanReplacementTextTemplate = kDefaultReplacementTemplate;
  int32_t virusScanInsideArchive = 0;
  std::string virusScanInsideArchiveList = kUnsafeFilesList;
  std::string virusScanInsideArchiveExcludedList;
  int32_t maxArchiveNestedLevel = 3;
  int32_t actionOnArchivesExceededNestLevels = 1;
  int32_t actionOnPwdProtectedArchives = 1;
  int32_t quarantineDroppedArchives = 1;
  int32_t useFileTypeRecognition = 0;
};

// The background group scans inside archives and recognises file types.
const StoreScanSettings& BackgroundStoreScanDefaults();

// In reading order; the store reads its mailbox tables after the first row
// and its folder tables after the second.
std::span<const Row<StoreScanSettings>> StoreScanRows();

struct RealtimeScanSettings {
  int32_t realtimeScanAgeLimit = 1;  // hours
  int32_t realtimeScanTimeout = 180;
};
std::span<const Row<RealtimeScanSettings>> RealtimeScanRows();

struct BackgroundScanSettings {
  int32_t backgroundScan = 0;
  int32_t backgroundVirusScanHeuristic = 0;
  int32_t backgroundScanAttachmentMessagesOnly = 0;
  int32_t backgroundScanOnlyUnscanned = 0;
  int32_t backgroundScanAgeLimit = 0;  // hours
};
std::span<const Row<BackgroundScanSettings>> BackgroundScanRows();

// The grayware group below a store-scanning base.
struct GraywareSettings {
  bool enabled = false;
  int32_t action = 1;  // 1 report only, 2 drop the attachment
  std::string exclusionList;
  bool quarantine = true;
  std::string doNotQuarantineList;
  std::string replacementTemplate = kDefaultReplacementTemplate;
};
std::span<const Row<GraywareSettings>> GraywareRows();

// A store-scanning group's policy table: OID below the base, label, and
// the columns the export writes (their names after the mode).
struct GroupTable {
  const char* suffix;
  const char* label;
  std::span<const TableColumn> columns;
};
// The included and excluded mailbox tables (in the order of the store's
// mailbox lists), then the included and excluded folder tables.
std::span<const GroupTable> MailboxTables();
std::span<const GroupTable> FolderTables();

}  // namespace velmoran::settings
