#include "foundation/settings/transport_settings.h"

#include "foundation/policy/product_oids.h"

namespace velmoran::settings {

namespace {

namespace t = oid::transport;
using D = DirectionPolicy;

// In reading order.
const Row<D> kDirectionRows[] = {
    {t::kStripAttachments, "StripAttachments", &D::stripAttachments},
    {t::kStripAttachmentsList, "StripAttachmentsList", &D::stripAttachmentsList},
    {t::kStripAttachmentsExcludedList, "StripAttachmentsExcludedList", &D::stripAttachmentsExcludedList},
    {t::kActionOnDisallowedAttachments, "ActionOnDisallowedAttachments", &D::actionOnDisallowedAttachments},
    {t::kQuarantineStrippedAttachments, "QuarantineStrippedAttachments", &D::quarantineStrippedAttachments},
    {t::kStripAttachmentsQuarantineExcludedList, "StripAttachmentsQuarantineExcludedList",
     &D::stripAttachmentsQuarantineExcludedList},
    {t::kStripAttachmentsRecipientNotificationTemplate, "StripAttachmentsRecipientNotificationTemplate",
     &D::stripAttachmentsRecipientNotificationTemplate},
    {t::kStripAttachmentsSenderNotificationTemplate, "StripAttachmentsSenderNotificationTemplate",
     &D::stripAttachmentsSenderNotificationTemplate},
    {t::kStripAttachmentsWithoutNotification, "StripAttachmentsWithoutNotification",
     &D::stripAttachmentsWithoutNotification},
    {t::kStripAttachmentsAdminNotification, "StripAttachmentsAdminNotification", &D::stripAttachmentsAdminNotification},

    {t::kVirusScan, "VirusScan", &D::virusScan},
    {t::kVirusScanHeuristic, "VirusScanHeuristic", &D::virusScanHeuristic},
    {t::kVirusScanAttachmentsList, "VirusScanAttachmentsList", &D::virusScanAttachmentsList},
    {t::kVirusScanExcludedAttachmentsList, "VirusScanExcludedAttachmentsList", &D::virusScanExcludedAttachmentsList},
    {t::kVirusScanDisinfection, "VirusScanDisinfection", &D::virusScanDisinfection},
    {t::kVirusScanActionOnInfection, "VirusScanActionOnInfection", &D::virusScanActionOnInfection},
    {t::kVirusScanQuarantineInfected, "VirusScanQuarantineInfected", &D::virusScanQuarantineInfected},
    {t::kVirusScanQuarantineExcludedList, "VirusScanQuarantineExcludedList", &D::virusScanQuarantineExcludedList},
    {t::kVirusScanRecipientNotificationTemplate, "VirusScanRecipientNotificationTemplate",
     &D::virusScanRecipientNotificationTemplate},
    {t::kVirusScanSenderNotificationTemplate, "VirusScanSenderNotificationTemplate",
     &D::virusScanSenderNotificationTemplate},
    {t::kVirusScanWithoutNotification, "VirusScanWithoutNotification", &D::virusScanWithoutNotification},
    {t::kVirusScanAdminNotification, "VirusScanAdminNotification", &D::virusScanAdminNotification},

    {t::kVirusScanInsideArchive, "VirusScanInsideArchive", &D::virusScanInsideArchive},
    {t::kVirusScanInsideArchiveList, "VirusScanInsideArchiveList", &D::virusScanInsideArchiveList},
    {t::kVirusScanInsideArchiveExcludedList, "VirusScanInsideArchiveExcludedList",
     &D::virusScanInsideArchiveExcludedList},
    {t::kMaxArchiveNestedLevel, "MaxArchiveNestedLevel", &D::maxArchiveNestedLevel},
    {t::kActionOnArchivesExceededNestLevels, "ActionOnArchivesExceededNestLevels",
     &D::actionOnArchivesExceededNestLevels},
    {t::kActionOnPwdProtectedArchives, "ActionOnPwdProtectedArchives", &D::actionOnPwdProtectedArchives},
    {t::kQuarantineDroppedArchives, "QuarantineDroppedArchives", &D::quarantineDroppedArchives},
    {t::kScanDisallowedFilesInsideArchive, "ScanDisallowedFilesInsideArchive", &D::scanDisallowedFilesInsideArchive},
    {t::kScanDisallowedFilesInsideArchiveList, "ScanDisallowedFilesInsideArchiveList",
     &D::scanDisallowedFilesInsideArchiveList},
    {t::kActionOnDisallowedFilesInsideArchives, "ActionOnDisallowedFilesInsideArchives",
     &D::actionOnDisallowedFilesInsideArchives},
    {t::kProblematicArchiveAdminNotification, "ProblematicArchiveAdminNotification",
     &D::problematicArchiveAdminNotification},
    {t::kProactiveVirusThreatDetection, "ProactiveVirusThreatDetection", &D::proactiveVirusThreatDetection},
    {t::kUseFileTypeRecognition, "UseFileTypeRecognition", &D::useFileTypeRecognition},

    {t::kMaxMailNestedLevel, "MaxMailNestedLevel", &D::maxMailNestedLevel},
    {t::kActionOnMalformedMails, "ActionOnMalformedMails", &D::actionOnMalformedMails},
    {t::kActionOnMailsExceededNestLevels, "ActionOnMailsExceededNestLevels", &D::actionOnMailsExceededNestLevels},
    {t::kQuarantineProblematicMails, "QuarantineProblematicMails", &D::quarantineProblematicMails},
    {t::kProblematicMailAdminNotification, "ProblematicMailAdminNotification", &D::problematicMailAdminNotification},
    {t::kMailTrustedSenders, "MailTrustedSenders", &D::mailTrustedSenders},
    {t::kMailTrustedRecipients, "MailTrustedRecipients", &D::mailTrustedRecipients},

    {t::kGraywareScan, "GraywareScan", &D::graywareScan},
    {t::kActionOnGrayware, "ActionOnGrayware", &D::actionOnGrayware},
    {t::kGraywareExclusionList, "GraywareExclusionList", &D::graywareExclusionList},
    {t::kQuarantineGrayware, "QuarantineGrayware", &D::quarantineGrayware},
    {t::kGraywareQuarantineExcludedList, "GraywareQuarantineExcludedList", &D::graywareQuarantineExcludedList},
    {t::kGraywareScanRecipientNotificationTemplate, "GraywareScanRecipientNotificationTemplate",
     &D::graywareScanRecipientNotificationTemplate},
    {t::kGraywareScanSenderNotificationTemplate, "GraywareScanSenderNotificationTemplate",
     &D::graywareScanSenderNotificationTemplate},
    {t::kGraywareScanWithoutNotification, "GraywareScanWithoutNotification", &D::graywareScanWithoutNotification},
    {t::kGraywareScanAdminNotification, "GraywareScanAdminNotification", &D::graywareScanAdminNotification},

    {t::kFilterContent, "FilterContent", &D::filterContent},
    {t::kActionOnDisallowedContent, "ActionOnDisallowedContent", &D::actionOnDisallowedContent},
    {t::kContentFilterAdminNotification, "ContentFilterAdminNotification", &D::contentFilterAdminNotification},
    {t::kContentFilterRecipientNotificationTemplate, "ContentFilterRecipientNotificationTemplate",
     &D::contentFilterRecipientNotificationTemplate},
    {t::kContentFilterSenderNotificationTemplate, "ContentFilterSenderNotificationTemplate",
     &D::contentFilterSenderNotificationTemplate},
};

const Row<D> kSpamRowsBeforeTable[] = {
    {t::kSpamFiltering, "SpamFiltering", &D::spamFiltering},
    {t::kHeuristicSpamAnalysis, "HeuristicSpamAnalysis", &D::heuristicSpamAnalysis},
    {t::kSpamFilteringLevel, "SpamFilteringLevel", &D::spamFilteringLevel},
};

const Row<D> kSpamRowsAfterTable[] = {
    {t::kAddXHeaderSpamFlag, "AddXHeaderSpamFlag", &D::addXHeaderSpamFlag},
    {t::kAddXHeaderSpamSummary, "AddXHeaderSpamSummary", &D::addXHeaderSpamSummary},
    {t::kModifySpamMessageSubject, "ModifySpamMessageSubject", &D::modifySpamMessageSubject},
    {t::kTextToSpamMessageSubject, "TextToSpamMessageSubject", &D::textToSpamMessageSubject},
    {t::kForwardSpamToEmailAddress, "ForwardSpamToEmailAddress", &D::forwardSpamToEmailAddress},
    {t::kSafeSenders, "SafeSenders", &D::safeSenders},
    {t::kBlockedSenders, "BlockedSenders", &D::blockedSenders},
    {t::kSafeRecipients, "SafeRecipients", &D::safeRecipients},
    {t::kBlockedRecipients, "BlockedRecipients", &D::blockedRecipients},
    {t::kSpamFilterMaxMailSize, "SpamFilterMaxMailSize", &D::spamFilterMaxMailSize},
};

const Row<D> kDisclaimerRows[] = {
    {t::kAddDisclaimer, "AddDisclaimer", &D::addDisclaimer},
    {t::kDisclaimerText, "DisclaimerText", &D::disclaimerText},
};

}  // namespace

std::span<const Row<DirectionPolicy>> DirectionRows() { return kDirectionRows; }
std::span<const Row<DirectionPolicy>> SpamRowsBeforeTable() { return kSpamRowsBeforeTable; }
std::span<const Row<DirectionPolicy>> SpamRowsAfterTable() { return kSpamRowsAfterTable; }
std::span<const Row<DirectionPolicy>> DisclaimerRows() { return kDisclaimerRows; }

}  // namespace velmoran::settings
