#include "foundation/settings/store_scan_settings.h"

#include "foundation/policy/product_oids.h"

namespace velmoran::settings {

namespace {

namespace ss = oid::store_scan;
using S = StoreScanSettings;

const Row<S> kStoreScanRows[] = {
    {ss::kVirusScanMailboxes, "VirusScanMailboxes", &S::virusScanMailboxes},
    {ss::kVirusScanPublicFolders, "VirusScanPublicFolders", &S::virusScanPublicFolders},
    {ss::kVirusScanMessageBody, "VirusScanMessageBody", &S::virusScanMessageBody},
    {ss::kVirusScanAttachmentsList, "VirusScanAttachmentsList", &S::virusScanAttachmentsList},
    {ss::kVirusScanExcludedAttachmentsList, "VirusScanExcludedAttachmentsList", &S::virusScanExcludedAttachmentsList},
    {ss::kVirusScanDisinfection, "VirusScanDisinfection", &S::virusScanDisinfection},
    {ss::kVirusScanQuarantineInfected, "VirusScanQuarantineInfected", &S::virusScanQuarantineInfected},
    {ss::kVirusScanQuarantineExcludedList, "VirusScanQuarantineExcludedList", &S::virusScanQuarantineExcludedList},
    {ss::kVirusScanReplacementTextTemplate, "VirusScanReplacementTextTemplate", &S::virusScanReplacementTextTemplate},
    {ss::kVirusScanInsideArchive, "VirusScanInsideArchive", &S::virusScanInsideArchive},
    {ss::kVirusScanInsideArchiveList, "VirusScanInsideArchiveList", &S::virusScanInsideArchiveList},
    {ss::kVirusScanInsideArchiveExcludedList, "VirusScanInsideArchiveExcludedList",
     &S::virusScanInsideArchiveExcludedList},
    {ss::kMaxArchiveNestedLevel, "MaxArchiveNestedLevel", &S::maxArchiveNestedLevel},
    {ss::kActionOnArchivesExceededNestLevels, "ActionOnArchivesExceededNestLevels",
     &S::actionOnArchivesExceededNestLevels},
    {ss::kActionOnPwdProtectedArchives, "ActionOnPwdProtectedArchives", &S::actionOnPwdProtectedArchives},
    {ss::kQuarantineDroppedArchives, "QuarantineDroppedArchives", &S::quarantineDroppedArchives},
    {ss::kUseFileTypeRecognition, "UseFileTypeRecognition", &S::useFileTypeRecognition},
};

using R = RealtimeScanSettings;
const Row<R> kRealtimeScanRows[] = {
    {oid::kRealtimeScanAgeLimit, "RealtimeScanAgeLimit", &R::realtimeScanAgeLimit},
    {oid::kRealtimeScanTimeout, "RealtimeScanTimeout", &R::realtimeScanTimeout},
};

using B = BackgroundScanSettings;
const Row<B> kBackgroundScanRows[] = {
    {oid::kBackgroundScan, "BackgroundScan", &B::backgroundScan},
    {oid::kBackgroundVirusScanHeuristic, "BackgroundVirusScanHeuristic", &B::backgroundVirusScanHeuristic},
    {oid::kBackgroundScanAttachmentMessagesOnly, "BackgroundScanAttachmentMessagesOnly",
     &B::backgroundScanAttachmentMessagesOnly},
    {oid::kBackgroundScanOnlyUnscanned, "BackgroundScanOnlyUnscanned", &B::backgroundScanOnlyUnscanned},
    {oid::kBackgroundScanAgeLimit, "BackgroundScanAgeLimit", &B::backgroundScanAgeLimit},
};

using G = GraywareSettings;
const Row<G> kGraywareRows[] = {
    {ss::kGraywareEnabled, "Enabled", &G::enabled},
    {ss::kGraywareAction, "Action", &G::action},
    {ss::kGraywareExclusionList, "Grayware Exclusion List", &G::exclusionList},
    {ss::kGraywareQuarantine, "Quarantine", &G::quarantine},
    {ss::kGraywareDoNotQuarantineList, "Do Not Quarantine These Grayware", &G::doNotQuarantineList},
    {ss::kGraywareReplacementTemplate, "Replacement", &G::replacementTemplate},
};

constexpr TableColumn kIncludedMailboxColumns[] = {{0, "VirusScanIncludedMailbox"}};
constexpr TableColumn kExcludedMailboxColumns[] = {{0, "VirusScanExcludedMailbox"}};
constexpr TableColumn kIncludedFolderColumns[] = {{0, "VirusScanIncludedFolderName"},
                                                  {1, "VirusScanIncludedFolderRecursive"}};
constexpr TableColumn kExcludedFolderColumns[] = {{0, "VirusScanExcludedFolderName"},
                                                  {1, "VirusScanExcludedFolderRecursive"}};
constexpr GroupTable kMailboxTables[] = {
    {ss::kVirusScanIncludedMailboxesTable, "VirusScanIncludedMailboxesTable", kIncludedMailboxColumns},
    {ss::kVirusScanExcludedMailboxesTable, "VirusScanExcludedMailboxesTable", kExcludedMailboxColumns}};
constexpr GroupTable kFolderTables[] = {
    {ss::kVirusScanIncludedFoldersTable, "VirusScanIncludedFoldersTable", kIncludedFolderColumns},
    {ss::kVirusScanExcludedFoldersTable, "VirusScanExcludedFoldersTable", kExcludedFolderColumns}};

}  // namespace

const StoreScanSettings& BackgroundStoreScanDefaults() {
  static const StoreScanSettings defaults = [] {
    StoreScanSettings v;
    v.virusScanInsideArchive = 1;
    v.useFileTypeRecognition = 1;
    return v;
  }();
  return defaults;
}

std::span<const Row<StoreScanSettings>> StoreScanRows() { return kStoreScanRows; }
std::span<const Row<RealtimeScanSettings>> RealtimeScanRows() { return kRealtimeScanRows; }
std::span<const Row<BackgroundScanSettings>> BackgroundScanRows() { return kBackgroundScanRows; }
std::span<const Row<GraywareSettings>> GraywareRows() { return kGraywareRows; }
std::span<const GroupTable> MailboxTables() { return kMailboxTables; }
std::span<const GroupTable> FolderTables() { return kFolderTables; }

}  // namespace velmoran::settings
