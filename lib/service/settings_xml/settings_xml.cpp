#include "lib/service/settings_xml/settings_xml.h"

#include <charconv>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/sync/sync.h"
#include "foundation/trace/trace.h"
#include "lib/service/settings_xml/xml_writer.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::settings_xml {
namespace {

// Longest text value read (bytes of UTF-8: 32768 characters of up to four).
constexpr uint32_t kTextValueBytes = 4 * 32768;
// Room reserved so that a build does not regrow its texts.
constexpr size_t kDocumentReserve = 32768;
constexpr size_t kRowReserve = 8192;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n";
constexpr std::string_view kClosing = "</Settings>\n";

// Where a row's variable lives: the common and store rows have full OIDs;
// a transport row stands once for each direction that has it (its OID a
// suffix of the direction's base, its names after the direction's word), a
// store-scanning row once for the real-time and the background group.
enum class Group { Common, Transport, StoreScan, Store };

enum : uint8_t { kInbound = 1, kOutbound = 2, kInternal = 4, kAllDirections = 7 };
enum : uint8_t { kRealtime = 1, kBackground = 2, kBothScans = 3 };

using Kind = SettingKind;

struct Row {
  Group group;
  uint8_t variants;  // directions or scan groups that have the row
  const char* oid;   // a suffix ("." first) or a full OID
  const char* name;
  Kind kind;
  std::span<const TableColumn> columns = {};
};

struct Variant {
  uint8_t bit;
  const char* base;
  const char* word;
};
constexpr Variant kDirections[] = {{kInbound, oid::kInboundTransport, "Inbound"},
                                   {kOutbound, oid::kOutboundTransport, "Outbound"},
                                   {kInternal, oid::kInternalTransport, "Internal"}};
constexpr Variant kScanGroups[] = {{kRealtime, oid::kRealtimeStoreScan, "Realtime"},
                                   {kBackground, oid::kBackgroundStoreScan, "Background"}};

constexpr TableColumn kFileListColumns[] = {
    {0, "FileListActive"}, {1, "FileListName"}, {2, "FileListType"}, {3, "FileListFilter"}, {4, "FileListDescription"}};
constexpr TableColumn kMessageTemplateColumns[] = {{0, "MessageTemplateActive"},
                                                   {1, "MessageTemplateName"},
                                                   {2, "MessageTemplateSubject"},
                                                   {3, "MessageTemplateBody"},
                                                   {4, "MessageTemplateDescription"}};
constexpr TableColumn kCleanupExceptionColumns[] = {
    {0, "QCEActive"}, {1, "QCECategory"}, {2, "QCERetentionPeriod"}, {3, "QCECleanupInterval"}};
// After the direction's word.
constexpr TableColumn kSpamActionColumns[] = {{0, "SpamConfidenceLevel"}, {1, "ActionOnSpam"}};
// After the scan group's word.
constexpr TableColumn kIncludedMailboxColumns[] = {{0, "VirusScanIncludedMailbox"}};
constexpr TableColumn kExcludedMailboxColumns[] = {{0, "VirusScanExcludedMailbox"}};
constexpr TableColumn kIncludedFolderColumns[] = {{0, "VirusScanIncludedFolderName"},
                                                  {1, "VirusScanIncludedFolderRecursive"}};
constexpr TableColumn kExcludedFolderColumns[] = {{0, "VirusScanExcludedFolderName"},
                                                  {1, "VirusScanExcludedFolderRecursive"}};
constexpr TableColumn kManualIncludedMailboxColumns[] = {{0, "IncludedMailboxName"}};
constexpr TableColumn kManualExcludedMailboxColumns[] = {{0, "ExcludedMailboxName"}};
constexpr TableColumn kManualIncludedFolderColumns[] = {{0, "IncludedFolderName"}, {1, "IncludedWithSubFolders"}};
constexpr TableColumn kManualExcludedFolderColumns[] = {{0, "ExcludedFolderName"}, {1, "ExcludedWithSubFolders"}};
constexpr TableColumn kScheduledTaskColumns[] = {
    {0, "ScheduledTaskId"},
    {1, "ScheduledTaskActive"},
    {2, "ScheduledTaskName"},
    {3, "ScheduledTaskFrequency"},
    {4, "ScheduledTaskStartTime"},
    {5, "ScheduledScanMailboxes"},
    {6, "ScheduledScanIncludedMailboxesTable"},
    {7, "ScheduledScanExcludedMailboxesTable"},
    {8, "ScheduledScanPublicFolders"},
    {9, "ScheduledScanIncludedFoldersTable"},
    {10, "ScheduledScanExcludedFoldersTable"},
    {11, "ScheduledScanIncremental"},
    {12, "ScheduledStripAttachments"},
    {13, "ScheduledStripAttachmentsList"},
    {14, "ScheduledStripAttachmentsExcludedList"},
    {15, "ScheduledStripQuarantineAttachments"},
    {16, "ScheduledStripQuarantineExcludedList"},
    {17, "ScheduledStripAttachmentsReplacementTextTemplate"},
    {18, "ScheduledVirusScan"},
    {19, "ScheduledVirusScanAttachmentsList"},
    {20, "ScheduledVirusScanExcludedAttachmentsList"},
    {21, "ScheduledVirusScanHeuristic"},
    {22, "ScheduledVirusScanSandbox"},
    {23, "ScheduledVirusScanDisinfection"},
    {24, "ScheduledVirusScanQuarantineInfected"},
    {25, "ScheduledVirusScanQuarantineExcludedList"},
    {26, "ScheduledVirusScanReplacementTextTemplate"},
    {27, "ScheduledVirusScanInsideArchive"},
    {28, "ScheduledVirusScanInsideArchiveList"},
    {29, "ScheduledVirusScanInsideArchiveExcludedList"},
    {30, "ScheduledMaxArchiveNestedLevel"},
    {31, "ScheduledActionOnArchivesExceededNestLevels"},
    {32, "ScheduledActionOnPwdProtectedArchives"},
    {33, "ScheduledQuarantineDroppedArchives"},
    {34, "ScheduledGraywareScan"},
    {35, "ScheduledActionOnGrayware"},
    {36, "ScheduledGraywareExclusionList"},
    {37, "ScheduledQuarantineGrayware"},
    {38, "ScheduledGraywareQuarantineExcludedList"},
    {39, "ScheduledGraywareScanReplacementTextTemplate"},
    {40, "ScheduledUseFileTypeRecognition"},
    {41, "ScheduledMaxMailNestedLevel"},
    {42, "ScheduledScanDisallowedFilesInsideArchive"},
    {43, "ScheduledScanDisallowedFilesInsideArchiveList"},
    {44, "ScheduledActionOnDisallowedFilesInsideArchives"},
};

namespace t = oid::transport;
namespace s = oid::store_scan;
constexpr Group C = Group::Common, T = Group::Transport, R = Group::StoreScan, S = Group::Store;
constexpr Kind I = Kind::Int, X = Kind::Text, B = Kind::Table;

// Every exported variable once, in document order (ascending OIDs within
// each group and variant).
constexpr Row kRows[] = {
    {C, 0, oid::kLanguage, "Language", X},
    {C, 0, oid::kNotificationSenderAddress, "NotificationSenderAddress", X},
    {C, 0, oid::kInternalDomains, "InternalDomains", X},
    {C, 0, oid::kIntranetHosts, "IntranetHosts", X},
    {C, 0, oid::kFileListsTable, "FileListsTable", B, kFileListColumns},
    {C, 0, oid::kMessageTemplatesTable, "MessageTemplatesTable", B, kMessageTemplateColumns},
    {C, 0, oid::kQuarantineStoragePath, "QuarantineStoragePath", X},
    {C, 0, oid::kGlobalRetentionPeriod, "GlobalRetentionPeriod", I},
    {C, 0, oid::kGlobalCleanupInterval, "GlobalCleanupInterval", I},
    {C, 0, oid::kQuarantineCleanupExceptionsTable, "QuarantineCleanupExceptionsTable", B, kCleanupExceptionColumns},
    {C, 0, oid::kQuarantineSubdirFilesMaximumNumber, "QuarantineSubdirFilesMaximumNumber", I},
    {C, 0, oid::kQuarantineSizeThreshold, "QuarantineSizeThreshold", I},
    {C, 0, oid::kQuarantinedItemsThreshold, "QuarantinedItemsThreshold", I},
    {C, 0, oid::kNotifyWhenQuarantineThresholdIsReached, "NotifyWhenQuarantineThresholdIsReached", I},
    {C, 0, oid::kReturnedQuarantineMessageTemplate, "ReturnedQuarantineMessageTemplate", X},
    {C, 0, oid::kAutomaticallyProcessUnsafeMessages, "AutomaticallyProcessUnsafeMessages", I},
    {C, 0, oid::kMaxAttemptsProcessUnsafeMessages, "MaxAttemptsProcessUnsafeMessages", I},
    {C, 0, oid::kFinalActionOnUnsafeMessages, "FinalActionOnUnsafeMessages", I},
    {C, 0, oid::kQuarantineLogDirectory, "QuarantineLogDirectory", X},
    {C, 0, oid::kQuarantineLogRotateInterval, "QuarantineLogRotateInterval", I},
    {C, 0, oid::kNumRotatedQuarantineLogs, "NumRotatedQuarantineLogs", I},
    {C, 0, oid::kAutomaticSampleSubmission, "AutomaticSampleSubmission", I},
    {C, 0, oid::kSendTheseSamplesAutomatically, "SendTheseSamplesAutomatically", X},
    {C, 0, oid::kHospitalServerAddress, "HospitalServerAddress", X},
    {C, 0, oid::kSampleSubmissionMaxAttempts, "SampleSubmissionMaxAttempts", I},
    {C, 0, oid::kSampleSubmissionResendInterval, "SampleSubmissionResendInterval", I},
    {C, 0, oid::kSampleSubmissionConnectionTimeout, "SampleSubmissionConnectionTimeout", I},
    {C, 0, oid::kSampleSubmissionSendTimeout, "SampleSubmissionSendTimeout", I},
    {C, 0, oid::kTalmireAddress, "TalmireAddress", X},
    {C, 0, oid::kTalmirePort, "TalmirePort", I},
    {C, 0, oid::kSCIPLocalInteractionMode, "SCIPLocalInteractionMode", I},
    {C, 0, oid::kSCIPMaxSizeInMemoryData, "SCIPMaxSizeInMemoryData", I},
    {C, 0, oid::kSCIPRestoreConnectionInterval, "SCIPRestoreConnectionInterval", I},
    {C, 0, oid::kSCIPConnectionTimeout, "SCIPConnectionTimeout", I},
    {C, 0, oid::kSCIPWorkingDirectory, "SCIPWorkingDirectory", X},
    {C, 0, oid::kNewFolderPollingInterval, "NewFolderPollingInterval", I},

    {T, kAllDirections, t::kStripAttachments, "StripAttachments", I},
    {T, kAllDirections, t::kStripAttachmentsList, "StripAttachmentsList", X},
    {T, kAllDirections, t::kStripAttachmentsExcludedList, "StripAttachmentsExcludedList", X},
    {T, kAllDirections, t::kActionOnDisallowedAttachments, "ActionOnDisallowedAttachments", I},
    {T, kAllDirections, t::kQuarantineStrippedAttachments, "QuarantineStrippedAttachments", I},
    {T, kAllDirections, t::kStripAttachmentsQuarantineExcludedList, "StripAttachmentsQuarantineExcludedList", X},
    {T, kAllDirections, t::kStripAttachmentsRecipientNotificationTemplate,
     "StripAttachmentsRecipientNotificationTemplate", X},
    {T, kAllDirections, t::kStripAttachmentsSenderNotificationTemplate, "StripAttachmentsSenderNotificationTemplate",
     X},
    {T, kAllDirections, t::kStripAttachmentsWithoutNotification, "StripAttachmentsWithoutNotification", X},
    {T, kAllDirections, t::kStripAttachmentsAdminNotification, "StripAttachmentsAdminNotification", I},
    {T, kAllDirections, t::kVirusScan, "VirusScan", I},
    {T, kAllDirections, t::kVirusScanAttachmentsList, "VirusScanAttachmentsList", X},
    {T, kAllDirections, t::kVirusScanExcludedAttachmentsList, "VirusScanExcludedAttachmentsList", X},
    {T, kAllDirections, t::kVirusScanHeuristic, "VirusScanHeuristic", I},
    {T, kAllDirections, t::kVirusScanSandbox, "VirusScanSandbox", I},
    {T, kAllDirections, t::kVirusScanDisinfection, "VirusScanDisinfection", I},
    {T, kAllDirections, t::kVirusScanActionOnInfection, "VirusScanActionOnInfection", I},
    {T, kAllDirections, t::kVirusScanQuarantineInfected, "VirusScanQuarantineInfected", I},
    {T, kAllDirections, t::kVirusScanQuarantineExcludedList, "VirusScanQuarantineExcludedList", X},
    {T, kAllDirections, t::kVirusScanRecipientNotificationTemplate, "VirusScanRecipientNotificationTemplate", X},
    {T, kAllDirections, t::kVirusScanSenderNotificationTemplate, "VirusScanSenderNotificationTemplate", X},
    {T, kAllDirections, t::kVirusScanWithoutNotification, "VirusScanWithoutNotification", X},
    {T, kAllDirections, t::kVirusScanAdminNotification, "VirusScanAdminNotification", I},
    {T, kAllDirections, t::kVirusScanInsideArchive, "VirusScanInsideArchive", I},
    {T, kAllDirections, t::kVirusScanInsideArchiveList, "VirusScanInsideArchiveList", X},
    {T, kAllDirections, t::kVirusScanInsideArchiveExcludedList, "VirusScanInsideArchiveExcludedList", X},
    {T, kAllDirections, t::kMaxArchiveNestedLevel, "MaxArchiveNestedLevel", I},
    {T, kAllDirections, t::kActionOnArchivesExceededNestLevels, "ActionOnArchivesExceededNestLevels", I},
    {T, kAllDirections, t::kActionOnPwdProtectedArchives, "ActionOnPwdProtectedArchives", I},
    {T, kAllDirections, t::kScanDisallowedFilesInsideArchive, "ScanDisallowedFilesInsideArchive", I},
    {T, kAllDirections, t::kScanDisallowedFilesInsideArchiveList, "ScanDisallowedFilesInsideArchiveList", X},
    {T, kAllDirections, t::kActionOnDisallowedFilesInsideArchives, "ActionOnDisallowedFilesInsideArchives", I},
    {T, kAllDirections, t::kQuarantineDroppedArchives, "QuarantineDroppedArchives", I},
    {T, kAllDirections, t::kProblematicArchiveAdminNotification, "ProblematicArchiveAdminNotification", I},
    {T, kAllDirections, t::kProactiveVirusThreatDetection, "ProactiveVirusThreatDetection", I},
    {T, kAllDirections, t::kGraywareScan, "GraywareScan", I},
    {T, kAllDirections, t::kActionOnGrayware, "ActionOnGrayware", I},
    {T, kAllDirections, t::kGraywareExclusionList, "GraywareExclusionList", X},
    {T, kAllDirections, t::kQuarantineGrayware, "QuarantineGrayware", I},
    {T, kAllDirections, t::kGraywareQuarantineExcludedList, "GraywareQuarantineExcludedList", X},
    {T, kAllDirections, t::kGraywareScanRecipientNotificationTemplate, "GraywareScanRecipientNotificationTemplate", X},
    {T, kAllDirections, t::kGraywareScanSenderNotificationTemplate, "GraywareScanSenderNotificationTemplate", X},
    {T, kAllDirections, t::kGraywareScanWithoutNotification, "GraywareScanWithoutNotification", X},
    {T, kAllDirections, t::kGraywareScanAdminNotification, "GraywareScanAdminNotification", I},
    {T, kAllDirections, t::kFilterContent, "FilterContent", I},
    {T, kAllDirections, t::kDisallowedKeywordsMessageSubject, "DisallowedKeywordsMessageSubject", X},
    {T, kAllDirections, t::kDisallowedKeywordsMessageText, "DisallowedKeywordsMessageText", X},
    {T, kAllDirections, t::kActionOnDisallowedContent, "ActionOnDisallowedContent", I},
    {T, kAllDirections, t::kContentFilterRecipientNotificationTemplate, "ContentFilterRecipientNotificationTemplate",
     X},
    {T, kAllDirections, t::kContentFilterSenderNotificationTemplate, "ContentFilterSenderNotificationTemplate", X},
    {T, kAllDirections, t::kContentFilterAdminNotification, "ContentFilterAdminNotification", I},
    {T, kInbound, t::kSpamFiltering, "SpamFiltering", I},
    {T, kInbound, t::kHeuristicSpamAnalysis, "HeuristicSpamAnalysis", I},
    {T, kInbound, t::kSpamFilteringLevel, "SpamFilteringLevel", I},
    {T, kInbound, t::kActionOnSpamMessageTable, "ActionOnSpamMessageTable", B, kSpamActionColumns},
    {T, kInbound, t::kAddXHeaderSpamFlag, "AddXHeaderSpamFlag", I},
    {T, kInbound, t::kAddXHeaderSpamSummary, "AddXHeaderSpamSummary", I},
    {T, kInbound, t::kModifySpamMessageSubject, "ModifySpamMessageSubject", I},
    {T, kInbound, t::kTextToSpamMessageSubject, "TextToSpamMessageSubject", X},
    {T, kInbound, t::kForwardSpamToEmailAddress, "ForwardSpamToEmailAddress", X},
    {T, kInbound, t::kSafeSenders, "SafeSenders", X},
    {T, kInbound, t::kBlockedSenders, "BlockedSenders", X},
    {T, kInbound, t::kSafeRecipients, "SafeRecipients", X},
    {T, kInbound, t::kBlockedRecipients, "BlockedRecipients", X},
    {T, kInbound, t::kSpamFilterMaxMailSize, "SpamFilterMaxMailSize", I},
    {T, kAllDirections, t::kUseFileTypeRecognition, "UseFileTypeRecognition", I},
    {T, kOutbound, t::kAddDisclaimer, "AddDisclaimer", I},
    {T, kOutbound, t::kDisclaimerText, "DisclaimerText", X},
    {T, kAllDirections, t::kActionOnMalformedMails, "ActionOnMalformedMails", I},
    {T, kAllDirections, t::kMaxMailNestedLevel, "MaxMailNestedLevel", I},
    {T, kAllDirections, t::kActionOnMailsExceededNestLevels, "ActionOnMailsExceededNestLevels", I},
    {T, kAllDirections, t::kQuarantineProblematicMails, "QuarantineProblematicMails", I},
    {T, kAllDirections, t::kProblematicMailAdminNotification, "ProblematicMailAdminNotification", I},
    {T, kAllDirections, t::kMailTrustedSenders, "MailTrustedSenders", X},
    {T, kAllDirections, t::kMailTrustedRecipients, "MailTrustedRecipients", X},

    {R, kBackground, oid::kBackgroundScan, "Scan", I},
    {R, kBackground, oid::kBackgroundScanAttachmentMessagesOnly, "ScanAttachmentMessagesOnly", I},
    {R, kBackground, oid::kBackgroundScanOnlyUnscanned, "ScanOnlyUnscanned", I},
    {R, kRealtime, oid::kRealtimeScanAgeLimit, "ScanAgeLimit", I},
    {R, kBackground, oid::kBackgroundScanAgeLimit, "ScanAgeLimit", I},
    {R, kRealtime, oid::kRealtimeScanTimeout, "ScanTimeout", I},
    {R, kBothScans, s::kVirusScanMailboxes, "VirusScanMailboxes", I},
    {R, kBothScans, s::kVirusScanIncludedMailboxesTable, "VirusScanIncludedMailboxesTable", B, kIncludedMailboxColumns},
    {R, kBothScans, s::kVirusScanExcludedMailboxesTable, "VirusScanExcludedMailboxesTable", B, kExcludedMailboxColumns},
    {R, kBothScans, s::kVirusScanPublicFolders, "VirusScanPublicFolders", I},
    {R, kBothScans, s::kVirusScanIncludedFoldersTable, "VirusScanIncludedFoldersTable", B, kIncludedFolderColumns},
    {R, kBothScans, s::kVirusScanExcludedFoldersTable, "VirusScanExcludedFoldersTable", B, kExcludedFolderColumns},
    {R, kBothScans, s::kVirusScanMessageBody, "VirusScanMessageBody", I},
    {R, kBothScans, s::kVirusScanAttachmentsList, "VirusScanAttachmentsList", X},
    {R, kBothScans, s::kVirusScanExcludedAttachmentsList, "VirusScanExcludedAttachmentsList", X},
    {R, kBackground, oid::kBackgroundVirusScanHeuristic, "VirusScanHeuristic", I},
    {R, kBackground, oid::kBackgroundVirusScanSandbox, "VirusScanSandbox", I},
    {R, kBothScans, s::kVirusScanDisinfection, "VirusScanDisinfection", I},
    {R, kBothScans, s::kVirusScanQuarantineInfected, "VirusScanQuarantineInfected", I},
    {R, kBothScans, s::kVirusScanQuarantineExcludedList, "VirusScanQuarantineExcludedList", X},
    {R, kBothScans, s::kVirusScanReplacementTextTemplate, "VirusScanReplacementTextTemplate", X},
    {R, kBothScans, s::kVirusScanInsideArchive, "VirusScanInsideArchive", I},
    {R, kBothScans, s::kVirusScanInsideArchiveList, "VirusScanInsideArchiveList", X},
    {R, kBothScans, s::kVirusScanInsideArchiveExcludedList, "VirusScanInsideArchiveExcludedList", X},
    {R, kBothScans, s::kMaxArchiveNestedLevel, "MaxArchiveNestedLevel", I},
    {R, kBothScans, s::kActionOnArchivesExceededNestLevels, "ActionOnArchivesExceededNestLevels", I},
    {R, kBothScans, s::kActionOnPwdProtectedArchives, "ActionOnPwdProtectedArchives", I},
    {R, kBothScans, s::kQuarantineDroppedArchives, "QuarantineDroppedArchives", I},
    {R, kBothScans, s::kGraywareEnabled, "GraywareScan", I},
    {R, kBothScans, s::kGraywareAction, "ActionOnGrayware", I},
    {R, kBothScans, s::kGraywareExclusionList, "GraywareExclusionList", X},
    {R, kBothScans, s::kGraywareQuarantine, "QuarantineGrayware", I},
    {R, kBothScans, s::kGraywareDoNotQuarantineList, "GraywareQuarantineExcludedList", X},
    {R, kBothScans, s::kGraywareReplacementTemplate, "GraywareScanReplacementTextTemplate", X},
    {R, kBothScans, s::kUseFileTypeRecognition, "UseFileTypeRecognition", I},

    {S, 0, oid::kManualScanMailboxes, "ManualScanMailboxes", I},
    {S, 0, oid::kManualScanIncludedMailboxesTable, "ManualScanIncludedMailboxesTable", B,
     kManualIncludedMailboxColumns},
    {S, 0, oid::kManualScanExcludedMailboxesTable, "ManualScanExcludedMailboxesTable", B,
     kManualExcludedMailboxColumns},
    {S, 0, oid::kManualScanPublicFolders, "ManualScanPublicFolders", I},
    {S, 0, oid::kManualScanIncludedFoldersTable, "ManualScanIncludedFoldersTable", B, kManualIncludedFolderColumns},
    {S, 0, oid::kManualScanExcludedFoldersTable, "ManualScanExcludedFoldersTable", B, kManualExcludedFolderColumns},
    {S, 0, oid::kManualScanIncremental, "ManualScanIncremental", I},
    {S, 0, oid::kManualStripAttachments, "ManualStripAttachments", I},
    {S, 0, oid::kManualStripAttachmentsList, "ManualStripAttachmentsList", X},
    {S, 0, oid::kManualStripAttachmentsExcludedList, "ManualStripAttachmentsExcludedList", X},
    {S, 0, oid::kManualStripQuarantineAttachments, "ManualStripQuarantineAttachments", I},
    {S, 0, oid::kManualStripQuarantineExcludedList, "ManualStripQuarantineExcludedList", X},
    {S, 0, oid::kManualStripAttachmentsReplacementTextTemplate, "ManualStripAttachmentsReplacementTextTemplate", X},
    {S, 0, oid::kManualVirusScan, "ManualVirusScan", I},
    {S, 0, oid::kManualVirusScanAttachmentsList, "ManualVirusScanAttachmentsList", X},
    {S, 0, oid::kManualVirusScanExcludedAttachmentsList, "ManualVirusScanExcludedAttachmentsList", X},
    {S, 0, oid::kManualVirusScanHeuristic, "ManualVirusScanHeuristic", I},
    {S, 0, oid::kManualVirusScanSandbox, "ManualVirusScanSandbox", I},
    {S, 0, oid::kManualVirusScanDisinfection, "ManualVirusScanDisinfection", I},
    {S, 0, oid::kManualVirusScanQuarantineInfected, "ManualVirusScanQuarantineInfected", I},
    {S, 0, oid::kManualVirusScanQuarantineExcludedList, "ManualVirusScanQuarantineExcludedList", X},
    {S, 0, oid::kManualVirusScanReplacementTextTemplate, "ManualVirusScanReplacementTextTemplate", X},
    {S, 0, oid::kManualVirusScanInsideArchive, "ManualVirusScanInsideArchive", I},
    {S, 0, oid::kManualVirusScanInsideArchiveList, "ManualVirusScanInsideArchiveList", X},
    {S, 0, oid::kManualVirusScanInsideArchiveExcludedList, "ManualVirusScanInsideArchiveExcludedList", X},
    {S, 0, oid::kManualMaxArchiveNestedLevel, "ManualMaxArchiveNestedLevel", I},
    {S, 0, oid::kManualActionOnArchivesExceededNestLevels, "ManualActionOnArchivesExceededNestLevels", I},
    {S, 0, oid::kManualActionOnPwdProtectedArchives, "ManualActionOnPwdProtectedArchives", I},
    {S, 0, oid::kManualScanDisallowedFilesInsideArchive, "ManualScanDisallowedFilesInsideArchive", I},
    {S, 0, oid::kManualScanDisallowedFilesInsideArchiveList, "ManualScanDisallowedFilesInsideArchiveList", X},
    {S, 0, oid::kManualActionOnDisallowedFilesInsideArchives, "ManualActionOnDisallowedFilesInsideArchives", I},
    {S, 0, oid::kManualQuarantineDroppedArchives, "ManualQuarantineDroppedArchives", I},
    {S, 0, oid::kManualGraywareScan, "ManualGraywareScan", I},
    {S, 0, oid::kManualActionOnGrayware, "ManualActionOnGrayware", I},
    {S, 0, oid::kManualGraywareExclusionList, "ManualGraywareExclusionList", X},
    {S, 0, oid::kManualQuarantineGrayware, "ManualQuarantineGrayware", I},
    {S, 0, oid::kManualGraywareQuarantineExcludedList, "ManualGraywareQuarantineExcludedList", X},
    {S, 0, oid::kManualGraywareScanReplacementTextTemplate, "ManualGraywareScanReplacementTextTemplate", X},
    {S, 0, oid::kManualUseFileTypeRecognition, "ManualUseFileTypeRecognition", I},
    {S, 0, oid::kManualMaxMailNestedLevel, "ManualMaxMailNestedLevel", I},
    // The scan account's credentials: the element is kept, its value never read.
    {S, 0, oid::kManualScanAdminUserCredentials, "ManualScanAdminUserCredentials", Kind::Secret},
    {S, 0, oid::kScheduledTasksTable, "ScheduledTasksTable", B, kScheduledTaskColumns},
};

void AppendGroup(std::vector<ExportedSetting>& out, Group group) {
  auto add = [&](const Row& row, const char* base, const char* word) {
    out.emplace_back();
    ExportedSetting& e = out.back();
    e.oid = row.oid[0] == '.' ? std::string(base) + row.oid : row.oid;
    e.name = std::string(word) + row.name;
    e.kind = row.kind;
    for (const TableColumn& c : row.columns) e.columnNames.push_back(std::string(word) + std::string(c.name));
    for (size_t i = 0; i < row.columns.size(); ++i) e.columns.push_back({row.columns[i].index, e.columnNames[i]});
  };
  std::span<const Variant> variants;
  if (group == Group::Transport) variants = kDirections;
  if (group == Group::StoreScan) variants = kScanGroups;
  if (variants.empty()) {
    for (const Row& row : kRows)
      if (row.group == group) add(row, "", "");
    return;
  }
  for (const Variant& v : variants)
    for (const Row& row : kRows)
      if (row.group == group && (row.variants & v.bit)) add(row, v.base, v.word);
}

std::vector<ExportedSetting> MakeElements(SettingsDocument which) {
  std::vector<ExportedSetting> out;
  AppendGroup(out, Group::Common);
  if (which != SettingsDocument::Storage) AppendGroup(out, Group::Transport);
  if (which != SettingsDocument::Transport) {
    AppendGroup(out, Group::StoreScan);
    AppendGroup(out, Group::Store);
  }
  return out;
}

NvReadWriteLock g_settingsXmlLock;
std::shared_ptr<const std::string> g_allSettingsXml;
std::shared_ptr<const std::string> g_storageSettingsXml;
std::shared_ptr<const std::string> g_transportSettingsXml;

std::shared_ptr<const std::string>& Slot(SettingsDocument which) {
  switch (which) {
    case SettingsDocument::Storage: return g_storageSettingsXml;
    case SettingsDocument::Transport: return g_transportSettingsXml;
    case SettingsDocument::All: break;
  }
  return g_allSettingsXml;
}

// Scratch space for one text value; builds run on one thread at a time, but
// a thread of its own keeps tests and tools free of that rule.
char* TextBuffer() {
  thread_local std::vector<char> buffer(kTextValueBytes);
  return buffer.data();
}

void WriteIntElement(std::string& document, std::string_view name, int32_t value, int indent) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  WriteXmlElement(document, name, std::string_view(digits, static_cast<size_t>(r.ptr - digits)), indent);
}

// Column type codes of the policy library: 2-5 and its own text code are
// read as text, 7, 8 and 10 as integers; other columns give no cell.
enum class CellKind { Text, Int, None };
CellKind CellKindOf(uint32_t type) {
  if ((type >= 2 && type <= 5) || type == ZBP_TYPE_STRING) return CellKind::Text;
  if (type == 7 || type == 8 || type == 10) return CellKind::Int;
  return CellKind::None;
}

// Closes a policy variable when it goes.
struct HeldVar {
  ZbPolicyVar var = nullptr;
  ~HeldVar() {
    if (var) ZbpClose(var);
  }
};

void Build(SettingsDocument which, PolicySession session, const char* builder) {
  NVTRACE("", TRACE_INFO, 0, "%s()\n", builder);
  if (!session) return;
  std::string document, rowBuffer;
  document.reserve(kDocumentReserve);
  rowBuffer.reserve(kRowReserve);
  document += kDeclaration;
  for (const ExportedSetting& e : ExportedSettings(which)) {
    switch (e.kind) {
      case Kind::Int: WriteIntSetting(document, session, e.oid.c_str(), e.name); break;
      case Kind::Text: WriteStringSetting(document, session, e.oid.c_str(), e.name); break;
      case Kind::Table: PolicyTableToXml(document, rowBuffer, session, e.oid.c_str(), e.name, e.columns); break;
      case Kind::Secret: WriteXmlElement(document, e.name, {}, 1); break;
    }
  }
  document += kClosing;
  auto built = std::make_shared<const std::string>(std::move(document));
  NvWriteGuard guard(g_settingsXmlLock);
  Slot(which).swap(built);
  // The previous document goes with `built` after the lock, or stays with
  // the readers that still hold it.
}

}  // namespace

bool WriteIntSetting(std::string& document, PolicySession session, const char* oid, std::string_view name) {
  int32_t value = 0;
  if (const int32_t rc = ZbpGetPolicyInt(session, oid, &value, 0); rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetPolicyInt('%s') Failed: %d\n", oid, rc);
    return false;
  }
  WriteIntElement(document, name, value, 1);
  return true;
}

bool WriteStringSetting(std::string& document, PolicySession session, const char* oid, std::string_view name) {
  char* buffer = TextBuffer();
  if (const int32_t rc = ZbpGetPolicyStringW(session, oid, buffer, kTextValueBytes, ""); rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetPolicyStringW('%s') Failed: %d\n", oid, rc);
    return false;
  }
  WriteXmlElement(document, name, buffer, 1);
  return true;
}

bool PolicyTableToXml(std::string& document, std::string& rowBuffer, PolicySession session, const char* oid,
                      std::string_view table, std::span<const TableColumn> columns) {
  HeldVar held;
  if (const int32_t rc = ZbpGetPolicy(session, oid, &held.var); rc != ZBP_OK) {
    held.var = nullptr;
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetPolicy('%s') Failed: %d\n", oid, rc);
    return false;
  }
  uint32_t rows = 0, columnCount = 0;
  if (const int32_t rc = ZbpGetTableDimensions(held.var, &rows, &columnCount); rc != ZBP_OK || columnCount == 0) {
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetTableDimensions('%s') Failed: err:%d (%d,%d)\n", oid, rc, static_cast<int>(rows),
            static_cast<int>(columnCount));
    return false;
  }
  if (rows == 0) {
    document += "  <";
    document += table;
    document += " />\n";
    return true;
  }
  // The requested columns by index, each with its kind.
  struct Requested {
    std::string_view name;
    CellKind kind = CellKind::None;
    bool used = false;
  };
  std::vector<Requested> byIndex(columnCount);
  for (const TableColumn& c : columns) {
    if (c.name.empty()) return false;
    if (c.index >= columnCount) {
      NVTRACE("", TRACE_ERROR, 0, "Bad column (%d) requested from table '%s'\n", static_cast<int>(c.index), oid);
      return false;
    }
    if (byIndex[c.index].used) return false;
    byIndex[c.index] = {c.name, CellKind::None, true};
  }
  for (uint32_t i = 0; i < columnCount; ++i) {
    if (!byIndex[i].used) continue;
    uint32_t type = 0;
    if (const int32_t rc = ZbpGetColumnType(held.var, i, &type); rc != ZBP_OK) {
      NVTRACE("", TRACE_ERROR, 0, "ZbpGetColumnType('%s',%d) Failed: %d\n", oid, static_cast<int>(i), rc);
      return false;
    }
    byIndex[i].kind = CellKindOf(type);
  }
  document += "  <";
  document += table;
  document += ">\n";
  char* buffer = TextBuffer();
  for (uint32_t r = 0; r < rows; ++r) {
    rowBuffer.clear();
    size_t written = 0;
    for (uint32_t i = 0; i < columnCount; ++i) {
      const Requested& c = byIndex[i];
      if (!c.used) continue;
      if (c.kind == CellKind::Text) {
        if (const int32_t rc = ZbpGetCellStringW(held.var, r, i, buffer, kTextValueBytes); rc != ZBP_OK) {
          NVTRACE("", TRACE_ERROR, 0, "ZbpGetCellStringW('%s',%d,%d) Failed: %d\n", oid, static_cast<int>(r),
                  static_cast<int>(i), rc);
          continue;
        }
        WriteXmlElement(rowBuffer, c.name, buffer, 3);
        ++written;
      } else if (c.kind == CellKind::Int) {
        int32_t value = 0;
        if (const int32_t rc = ZbpGetCellInt(held.var, r, i, &value); rc != ZBP_OK) {
          NVTRACE("", TRACE_ERROR, 0, "ZbpGetCellInt('%s',%d,%d) Failed: %d\n", oid, static_cast<int>(r),
                  static_cast<int>(i), rc);
          continue;
        }
        WriteIntElement(rowBuffer, c.name, value, 3);
        ++written;
      }
    }
    if (written != columns.size()) continue;
    document += "    <x";
    document += table;
    document += ">\n";
    document += rowBuffer;
    document += "    </x";
    document += table;
    document += ">\n";
  }
  document += "  </";
  document += table;
  document += ">\n";
  return true;
}

void saveAllSettings2Xml(PolicySession session) { Build(SettingsDocument::All, session, "saveAllSettings2Xml"); }
void saveStorageSettings2Xml(PolicySession session) {
  Build(SettingsDocument::Storage, session, "saveStorageSettings2Xml");
}
void saveTransportSettings2Xml(PolicySession session) {
  Build(SettingsDocument::Transport, session, "saveTransportSettings2Xml");
}

const std::vector<ExportedSetting>& ExportedSettings(SettingsDocument which) {
  // Resolved once; the names of a setting's columns point into its own
  // strings, so the lists are never copied.
  static const std::vector<ExportedSetting> lists[] = {MakeElements(SettingsDocument::All),
                                                       MakeElements(SettingsDocument::Storage),
                                                       MakeElements(SettingsDocument::Transport)};
  return lists[static_cast<int>(which)];
}

std::shared_ptr<const std::string> CachedSettingsXml(SettingsDocument which) {
  NvReadGuard guard(g_settingsXmlLock);
  return Slot(which);
}

namespace test {
void ResetCachedSettingsXml() {
  std::shared_ptr<const std::string> all, storage, transport;
  NvWriteGuard guard(g_settingsXmlLock);
  all.swap(g_allSettingsXml);
  storage.swap(g_storageSettingsXml);
  transport.swap(g_transportSettingsXml);
}
}  // namespace test

}  // namespace velmoran::settings_xml
