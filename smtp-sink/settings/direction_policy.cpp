#include "smtp-sink/settings/direction_policy.h"

#include <algorithm>

#include "foundation/policy/product_oids.h"

namespace velmoran::smtpsink {

namespace {

namespace t = oid::transport;
using P = DirectionPolicy;
using settings::Row;

// In reading order.
const Row<P> kDirectionRows[] = {
    {t::kStripAttachments, "StripAttachments", &P::stripAttachments},
    {t::kStripAttachmentsList, "StripAttachmentsList", &P::stripAttachmentsList},
    {t::kStripAttachmentsExcludedList, "StripAttachmentsExcludedList", &P::stripAttachmentsExcludedList},
    {t::kActionOnDisallowedAttachments, "ActionOnDisallowedAttachments", &P::actionOnDisallowedAttachments},
    {t::kQuarantineStrippedAttachments, "QuarantineStrippedAttachments", &P::quarantineStrippedAttachments},
    {t::kStripAttachmentsQuarantineExcludedList, "StripAttachmentsQuarantineExcludedList",
     &P::stripAttachmentsQuarantineExcludedList},
    {t::kStripAttachmentsRecipientNotificationTemplate, "StripAttachmentsRecipientNotificationTemplate",
     &P::stripAttachmentsRecipientNotificationTemplate},
    {t::kStripAttachmentsSenderNotificationTemplate, "StripAttachmentsSenderNotificationTemplate",
     &P::stripAttachmentsSenderNotificationTemplate},
    {t::kStripAttachmentsWithoutNotification, "StripAttachmentsWithoutNotification",
     &P::stripAttachmentsWithoutNotification},
    {t::kStripAttachmentsAdminNotification, "StripAttachmentsAdminNotification", &P::stripAttachmentsAdminNotification},

    {t::kVirusScan, "VirusScan", &P::virusScan},
    {t::kVirusScanHeuristic, "VirusScanHeuristic", &P::virusScanHeuristic},
    {t::kVirusScanAttachmentsList, "VirusScanAttachmentsList", &P::virusScanAttachmentsList},
    {t::kVirusScanExcludedAttachmentsList, "VirusScanExcludedAttachmentsList", &P::virusScanExcludedAttachmentsList},
    {t::kVirusScanDisinfection, "VirusScanDisinfection", &P::virusScanDisinfection},
    {t::kVirusScanActionOnInfection, "VirusScanActionOnInfection", &P::virusScanActionOnInfection},
    {t::kVirusScanQuarantineInfected, "VirusScanQuarantineInfected", &P::virusScanQuarantineInfected},
    {t::kVirusScanQuarantineExcludedList, "VirusScanQuarantineExcludedList", &P::virusScanQuarantineExcludedList},
    {t::kVirusScanRecipientNotificationTemplate, "VirusScanRecipientNotificationTemplate",
     &P::virusScanRecipientNotificationTemplate},
    {t::kVirusScanSenderNotificationTemplate, "VirusScanSenderNotificationTemplate",
     &P::virusScanSenderNotificationTemplate},
    {t::kVirusScanWithoutNotification, "VirusScanWithoutNotification", &P::virusScanWithoutNotification},
    {t::kVirusScanAdminNotification, "VirusScanAdminNotification", &P::virusScanAdminNotification},

    {t::kVirusScanInsideArchive, "VirusScanInsideArchive", &P::virusScanInsideArchive},
    {t::kVirusScanInsideArchiveList, "VirusScanInsideArchiveList", &P::virusScanInsideArchiveList},
    {t::kVirusScanInsideArchiveExcludedList, "VirusScanInsideArchiveExcludedList",
     &P::virusScanInsideArchiveExcludedList},
    {t::kMaxArchiveNestedLevel, "MaxArchiveNestedLevel", &P::maxArchiveNestedLevel},
    {t::kActionOnArchivesExceededNestLevels, "ActionOnArchivesExceededNestLevels",
     &P::actionOnArchivesExceededNestLevels},
    {t::kActionOnPwdProtectedArchives, "ActionOnPwdProtectedArchives", &P::actionOnPwdProtectedArchives},
    {t::kQuarantineDroppedArchives, "QuarantineDroppedArchives", &P::quarantineDroppedArchives},
    {t::kScanDisallowedFilesInsideArchive, "ScanDisallowedFilesInsideArchive", &P::scanDisallowedFilesInsideArchive},
    {t::kScanDisallowedFilesInsideArchiveList, "ScanDisallowedFilesInsideArchiveList",
     &P::scanDisallowedFilesInsideArchiveList},
    {t::kActionOnDisallowedFilesInsideArchives, "ActionOnDisallowedFilesInsideArchives",
     &P::actionOnDisallowedFilesInsideArchives},
    {t::kProblematicArchiveAdminNotification, "ProblematicArchiveAdminNotification",
     &P::problematicArchiveAdminNotification},
    {t::kProactiveVirusThreatDetection, "ProactiveVirusThreatDetection", &P::proactiveVirusThreatDetection},
    {t::kUseFileTypeRecognition, "UseFileTypeRecognition", &P::useFileTypeRecognition},

    {t::kMaxMailNestedLevel, "MaxMailNestedLevel", &P::maxMailNestedLevel},
    {t::kActionOnMalformedMails, "ActionOnMalformedMails", &P::actionOnMalformedMails},
    {t::kActionOnMailsExceededNestLevels, "ActionOnMailsExceededNestLevels", &P::actionOnMailsExceededNestLevels},
    {t::kQuarantineProblematicMails, "QuarantineProblematicMails", &P::quarantineProblematicMails},
    {t::kProblematicMailAdminNotification, "ProblematicMailAdminNotification", &P::problematicMailAdminNotification},
    {t::kMailTrustedSenders, "MailTrustedSenders", &P::mailTrustedSenders},
    {t::kMailTrustedRecipients, "MailTrustedRecipients", &P::mailTrustedRecipients},

    {t::kGraywareScan, "GraywareScan", &P::graywareScan},
    {t::kActionOnGrayware, "ActionOnGrayware", &P::actionOnGrayware},
    {t::kGraywareExclusionList, "GraywareExclusionList", &P::graywareExclusionList},
    {t::kQuarantineGrayware, "QuarantineGrayware", &P::quarantineGrayware},
    {t::kGraywareQuarantineExcludedList, "GraywareQuarantineExcludedList", &P::graywareQuarantineExcludedList},
    {t::kGraywareScanRecipientNotificationTemplate, "GraywareScanRecipientNotificationTemplate",
     &P::graywareScanRecipientNotificationTemplate},
    {t::kGraywareScanSenderNotificationTemplate, "GraywareScanSenderNotificationTemplate",
     &P::graywareScanSenderNotificationTemplate},
    {t::kGraywareScanWithoutNotification, "GraywareScanWithoutNotification", &P::graywareScanWithoutNotification},
    {t::kGraywareScanAdminNotification, "GraywareScanAdminNotification", &P::graywareScanAdminNotification},

    {t::kFilterContent, "FilterContent", &P::filterContent},
    {t::kActionOnDisallowedContent, "ActionOnDisallowedContent", &P::actionOnDisallowedContent},
    {t::kContentFilterAdminNotification, "ContentFilterAdminNotification", &P::contentFilterAdminNotification},
    {t::kContentFilterRecipientNotificationTemplate, "ContentFilterRecipientNotificationTemplate",
     &P::contentFilterRecipientNotificationTemplate},
    {t::kContentFilterSenderNotificationTemplate, "ContentFilterSenderNotificationTemplate",
     &P::contentFilterSenderNotificationTemplate},
};

const Row<P> kSpamRowsBeforeTable[] = {
    {t::kSpamFiltering, "SpamFiltering", &P::spamFiltering},
    {t::kHeuristicSpamAnalysis, "HeuristicSpamAnalysis", &P::heuristicSpamAnalysis},
    {t::kSpamFilteringLevel, "SpamFilteringLevel", &P::spamFilteringLevel},
};

const Row<P> kSpamRowsAfterTable[] = {
    {t::kAddXHeaderSpamFlag, "AddXHeaderSpamFlag", &P::addXHeaderSpamFlag},
    {t::kAddXHeaderSpamSummary, "AddXHeaderSpamSummary", &P::addXHeaderSpamSummary},
    {t::kModifySpamMessageSubject, "ModifySpamMessageSubject", &P::modifySpamMessageSubject},
    {t::kTextToSpamMessageSubject, "TextToSpamMessageSubject", &P::textToSpamMessageSubject},
    {t::kForwardSpamToEmailAddress, "ForwardSpamToEmailAddress", &P::forwardSpamToEmailAddress},
    {t::kSafeSenders, "SafeSenders", &P::safeSenders},
    {t::kBlockedSenders, "BlockedSenders", &P::blockedSenders},
    {t::kSafeRecipients, "SafeRecipients", &P::safeRecipients},
    {t::kBlockedRecipients, "BlockedRecipients", &P::blockedRecipients},
    {t::kSpamFilterMaxMailSize, "SpamFilterMaxMailSize", &P::spamFilterMaxMailSize},
};

const Row<P> kDisclaimerRows[] = {
    {t::kAddDisclaimer, "AddDisclaimer", &P::addDisclaimer},
    {t::kDisclaimerText, "DisclaimerText", &P::disclaimerText},
};

const Row<RescanPolicy> kRescanRows[] = {
    {oid::kMaxRescans, "MaxRescans", &RescanPolicy::maxRescans},
    {oid::kRescanInterval, "RescanInterval", &RescanPolicy::rescanInterval},
    {oid::kMessageScanBudget, "MessageScanBudget", &RescanPolicy::messageScanBudget},
};

}  // namespace

const DirectionPolicy& OutboundPolicyDefaults() {
  static const DirectionPolicy defaults = [] {
    DirectionPolicy p;
    p.actionOnDisallowedAttachments = 1;
    p.virusScanHeuristic = false;
    p.virusScanAttachmentsList = kUnsafeFilesList;
    p.virusScanDisinfection = true;
    p.virusScanActionOnInfection = 2;
    p.virusScanAdminNotification = 5;
    p.actionOnArchivesExceededNestLevels = 2;
    p.actionOnPwdProtectedArchives = 2;
    p.actionOnDisallowedFilesInsideArchives = 2;
    p.proactiveVirusThreatDetection = false;
    p.graywareScan = false;
    return p;
  }();
  return defaults;
}

const DirectionPolicy& InternalPolicyDefaults() {
  static const DirectionPolicy defaults = [] {
    DirectionPolicy p;
    p.stripAttachments = false;
    p.virusScanHeuristic = false;
    p.virusScanAttachmentsList = kUnsafeFilesList;
    p.virusScanDisinfection = true;
    p.virusScanAdminNotification = 5;
    p.actionOnPwdProtectedArchives = 0;
    p.proactiveVirusThreatDetection = false;
    p.useFileTypeRecognition = false;
    p.actionOnMalformedMails = 3;
    p.actionOnMailsExceededNestLevels = 2;
    p.graywareScan = false;
    return p;
  }();
  return defaults;
}

std::span<const Row<DirectionPolicy>> DirectionRows() { return kDirectionRows; }
std::span<const Row<DirectionPolicy>> SpamRowsBeforeTable() { return kSpamRowsBeforeTable; }
std::span<const Row<DirectionPolicy>> SpamRowsAfterTable() { return kSpamRowsAfterTable; }
std::span<const Row<DirectionPolicy>> DisclaimerRows() { return kDisclaimerRows; }
std::span<const Row<RescanPolicy>> RescanRows() { return kRescanRows; }

RescanSettings BoundedRescan(const RescanPolicy& policy) {
  const int32_t budget = std::clamp(policy.messageScanBudget, 0, kMaxMessageScanBudgetSeconds);
  RescanSettings r;
  r.MaxRescans = static_cast<uint32_t>(std::max(policy.maxRescans, 0));
  r.RescanWaitMs = static_cast<uint32_t>(std::clamp(policy.rescanInterval, 0, budget)) * 1000;
  r.MessageBudgetMs = static_cast<uint32_t>(budget) * 1000;
  return r;
}

}  // namespace velmoran::smtpsink
