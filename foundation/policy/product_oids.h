#pragma once
// The policy catalogue of the mail-server product's area (1.3.6.1.4.1.6047.20)
// as far as the foundation, the protection service and the libraries linked
// into it read or write it, with the variables the quarantine manager shares
// with them (the quarantine group). The quarantine manager's own variables
// are named in lib/quarantine/common/vlt_oids.h.
//
// Every constant is a full OID, except the two groups read or written under
// several bases (store scanning, transport statistics): their bases are full
// OIDs and their rows are suffixes ("." first) that follow a base. No other
// file spells one of these OIDs; the area itself is named by the language
// library, whose built-in texts are catalogued under it.
#include "standins/language/nvld.h"

namespace velmoran::oid {

// The area: the source OID of its programs' alerts and text catalogues.
inline constexpr const auto& kProductArea = nvld::kMailProductCatalogue;

// ---- settings (20.1) ----
inline constexpr char kProductSettings[] = "1.3.6.1.4.1.6047.20.1";
// A change of this variable has the protection service read its settings at
// once instead of after the current burst of changes.
inline constexpr char kUrgentSettingsChange[] = "1.3.6.1.4.1.6047.20.1.2";
// The same variable read as the product's language.
inline constexpr const auto& kLanguage = kUrgentSettingsChange;
// Table: one row per scan-error kind group, one column per action.
inline constexpr char kScipErrorTable[] = "1.3.6.1.4.1.6047.20.1.40.999";

// A variable whose change makes the SMTP sink re-read its settings and
// nothing more.
inline constexpr char kSettingsRereadMarker[] = "1.3.6.1.4.1.6047.20.1.10.5.100.20";

// General settings.
inline constexpr char kNotificationSenderAddress[] = "1.3.6.1.4.1.6047.20.1.100.10.10";
inline constexpr char kInternalDomains[] = "1.3.6.1.4.1.6047.20.1.100.20.10";
inline constexpr char kIntranetHosts[] = "1.3.6.1.4.1.6047.20.1.100.20.20";
inline constexpr char kFileListsTable[] = "1.3.6.1.4.1.6047.20.1.100.40.10";
inline constexpr char kMessageTemplatesTable[] = "1.3.6.1.4.1.6047.20.1.100.40.20";
// 1/100 s.
inline constexpr char kNewFolderPollingInterval[] = "1.3.6.1.4.1.6047.20.1.100.100.10";

// The quarantine group, read by the protection service and the quarantine
// manager.
inline constexpr char kQuarantineStoragePath[] = "1.3.6.1.4.1.6047.20.1.100.50.20";
inline constexpr char kQuarantineSubdirFilesMaximumNumber[] = "1.3.6.1.4.1.6047.20.1.100.50.40";
inline constexpr char kQuarantineSizeThreshold[] = "1.3.6.1.4.1.6047.20.1.100.50.50";
inline constexpr char kQuarantinedItemsThreshold[] = "1.3.6.1.4.1.6047.20.1.100.50.51";
inline constexpr char kNotifyWhenQuarantineThresholdIsReached[] = "1.3.6.1.4.1.6047.20.1.100.50.55";
inline constexpr char kReturnedQuarantineMessageTemplate[] = "1.3.6.1.4.1.6047.20.1.100.50.120";
inline constexpr char kAutomaticallyProcessUnsafeMessages[] = "1.3.6.1.4.1.6047.20.1.100.50.200";
inline constexpr char kMaxAttemptsProcessUnsafeMessages[] = "1.3.6.1.4.1.6047.20.1.100.50.210";
inline constexpr char kFinalActionOnUnsafeMessages[] = "1.3.6.1.4.1.6047.20.1.100.50.215";
inline constexpr char kQuarantineLogDirectory[] = "1.3.6.1.4.1.6047.20.1.100.50.300";
inline constexpr char kNumRotatedQuarantineLogs[] = "1.3.6.1.4.1.6047.20.1.100.50.320";
// Log rotation, retention and clean-up (1/100 s), the per-reason clean-up
// exceptions (a table) and automatic sample submission.
inline constexpr char kQuarantineLogRotateInterval[] = "1.3.6.1.4.1.6047.20.1.100.50.310";
inline constexpr char kGlobalRetentionPeriod[] = "1.3.6.1.4.1.6047.20.1.100.50.22";
inline constexpr char kGlobalCleanupInterval[] = "1.3.6.1.4.1.6047.20.1.100.50.23";
inline constexpr char kQuarantineCleanupExceptionsTable[] = "1.3.6.1.4.1.6047.20.1.100.50.25";
inline constexpr char kAutomaticSampleSubmission[] = "1.3.6.1.4.1.6047.20.1.100.60.10";
// One rule per line.
inline constexpr char kSendTheseSamplesAutomatically[] = "1.3.6.1.4.1.6047.20.1.100.60.20";
inline constexpr char kHospitalServerAddress[] = "1.3.6.1.4.1.6047.20.1.100.60.100";
inline constexpr char kSampleSubmissionMaxAttempts[] = "1.3.6.1.4.1.6047.20.1.100.60.120";
inline constexpr char kSampleSubmissionResendInterval[] = "1.3.6.1.4.1.6047.20.1.100.60.130";
inline constexpr char kSampleSubmissionConnectionTimeout[] = "1.3.6.1.4.1.6047.20.1.100.60.140";
inline constexpr char kSampleSubmissionSendTimeout[] = "1.3.6.1.4.1.6047.20.1.100.60.150";

// The scan client's connection to the scan servers (subtree and variables).
inline constexpr char kScanClientSettings[] = "1.3.6.1.4.1.6047.20.1.100.70";
inline constexpr char kTalmireAddress[] = "1.3.6.1.4.1.6047.20.1.100.70.10";
inline constexpr char kTalmirePort[] = "1.3.6.1.4.1.6047.20.1.100.70.20";
inline constexpr char kSCIPLocalInteractionMode[] = "1.3.6.1.4.1.6047.20.1.100.70.30";
// KB.
inline constexpr char kSCIPMaxSizeInMemoryData[] = "1.3.6.1.4.1.6047.20.1.100.70.40";
inline constexpr char kSCIPRestoreConnectionInterval[] = "1.3.6.1.4.1.6047.20.1.100.70.50";
inline constexpr char kSCIPConnectionTimeout[] = "1.3.6.1.4.1.6047.20.1.100.70.60";
inline constexpr char kSCIPWorkingDirectory[] = "1.3.6.1.4.1.6047.20.1.100.70.70";

// The SMTP scanner's settings subtree and the bases of its inbound, outbound
// and internal rules (see transport below).
inline constexpr char kTransportSettings[] = "1.3.6.1.4.1.6047.20.1.200";
inline constexpr char kInboundTransport[] = "1.3.6.1.4.1.6047.20.1.200.10";
inline constexpr char kOutboundTransport[] = "1.3.6.1.4.1.6047.20.1.200.20";
inline constexpr char kInternalTransport[] = "1.3.6.1.4.1.6047.20.1.200.30";
// The SMTP scanner's values for all directions: how an object is scanned
// again when no scan server can take it now, after which the mail is
// deferred (defaults and bounds are the sink's settings). MaxRescans: scans
// after an object's first one. RescanInterval: seconds waited before each
// of them. MessageScanBudget: seconds from the start of a mail's scan after
// which no rescan starts.
inline constexpr char kMaxRescans[] = "1.3.6.1.4.1.6047.20.1.200.100.10";
inline constexpr char kRescanInterval[] = "1.3.6.1.4.1.6047.20.1.200.100.20";
inline constexpr char kMessageScanBudget[] = "1.3.6.1.4.1.6047.20.1.200.100.30";

// Store scanning: the subtree, the bases of the real-time and the background
// group (see store_scan below), and the settings only one of them has.
inline constexpr char kStoreScanning[] = "1.3.6.1.4.1.6047.20.1.300";
inline constexpr char kRealtimeStoreScan[] = "1.3.6.1.4.1.6047.20.1.300.10";
inline constexpr char kBackgroundStoreScan[] = "1.3.6.1.4.1.6047.20.1.300.20";
// The general part of each group: a change there is written to the store's
// virus-scanning registry values.
inline constexpr char kRealtimeScanGeneral[] = "1.3.6.1.4.1.6047.20.1.300.10.1";
inline constexpr char kBackgroundScanGeneral[] = "1.3.6.1.4.1.6047.20.1.300.20.1";
// Hours.
inline constexpr char kRealtimeScanAgeLimit[] = "1.3.6.1.4.1.6047.20.1.300.10.1.40";
inline constexpr char kRealtimeScanTimeout[] = "1.3.6.1.4.1.6047.20.1.300.10.1.100";
inline constexpr char kBackgroundScan[] = "1.3.6.1.4.1.6047.20.1.300.20.1.2";
inline constexpr char kBackgroundScanAttachmentMessagesOnly[] = "1.3.6.1.4.1.6047.20.1.300.20.1.3";
inline constexpr char kBackgroundScanOnlyUnscanned[] = "1.3.6.1.4.1.6047.20.1.300.20.1.30";
inline constexpr char kBackgroundScanAgeLimit[] = "1.3.6.1.4.1.6047.20.1.300.20.1.40";
inline constexpr char kBackgroundVirusScanHeuristic[] = "1.3.6.1.4.1.6047.20.1.300.20.20.100";
inline constexpr char kBackgroundVirusScanSandbox[] = "1.3.6.1.4.1.6047.20.1.300.20.20.105";
// The manual (on-demand) scan's settings.
inline constexpr char kManualScanMailboxes[] = "1.3.6.1.4.1.6047.20.1.300.30.1.10";
inline constexpr char kManualScanIncludedMailboxesTable[] = "1.3.6.1.4.1.6047.20.1.300.30.1.20";
inline constexpr char kManualScanExcludedMailboxesTable[] = "1.3.6.1.4.1.6047.20.1.300.30.1.30";
inline constexpr char kManualScanPublicFolders[] = "1.3.6.1.4.1.6047.20.1.300.30.1.40";
inline constexpr char kManualScanIncludedFoldersTable[] = "1.3.6.1.4.1.6047.20.1.300.30.1.50";
inline constexpr char kManualScanExcludedFoldersTable[] = "1.3.6.1.4.1.6047.20.1.300.30.1.60";
inline constexpr char kManualScanIncremental[] = "1.3.6.1.4.1.6047.20.1.300.30.1.100";
inline constexpr char kManualStripAttachments[] = "1.3.6.1.4.1.6047.20.1.300.30.10.10";
inline constexpr char kManualStripAttachmentsList[] = "1.3.6.1.4.1.6047.20.1.300.30.10.20";
inline constexpr char kManualStripAttachmentsExcludedList[] = "1.3.6.1.4.1.6047.20.1.300.30.10.30";
inline constexpr char kManualStripQuarantineAttachments[] = "1.3.6.1.4.1.6047.20.1.300.30.10.60";
inline constexpr char kManualStripQuarantineExcludedList[] = "1.3.6.1.4.1.6047.20.1.300.30.10.70";
inline constexpr char kManualStripAttachmentsReplacementTextTemplate[] = "1.3.6.1.4.1.6047.20.1.300.30.10.140";
inline constexpr char kManualVirusScan[] = "1.3.6.1.4.1.6047.20.1.300.30.20.10";
inline constexpr char kManualVirusScanAttachmentsList[] = "1.3.6.1.4.1.6047.20.1.300.30.20.20";
inline constexpr char kManualVirusScanExcludedAttachmentsList[] = "1.3.6.1.4.1.6047.20.1.300.30.20.30";
inline constexpr char kManualVirusScanHeuristic[] = "1.3.6.1.4.1.6047.20.1.300.30.20.40";
inline constexpr char kManualVirusScanSandbox[] = "1.3.6.1.4.1.6047.20.1.300.30.20.45";
inline constexpr char kManualVirusScanDisinfection[] = "1.3.6.1.4.1.6047.20.1.300.30.20.100";
inline constexpr char kManualVirusScanQuarantineInfected[] = "1.3.6.1.4.1.6047.20.1.300.30.20.120";
inline constexpr char kManualVirusScanQuarantineExcludedList[] = "1.3.6.1.4.1.6047.20.1.300.30.20.130";
inline constexpr char kManualVirusScanReplacementTextTemplate[] = "1.3.6.1.4.1.6047.20.1.300.30.20.140";
inline constexpr char kManualVirusScanInsideArchive[] = "1.3.6.1.4.1.6047.20.1.300.30.30.10";
inline constexpr char kManualVirusScanInsideArchiveList[] = "1.3.6.1.4.1.6047.20.1.300.30.30.20";
inline constexpr char kManualVirusScanInsideArchiveExcludedList[] = "1.3.6.1.4.1.6047.20.1.300.30.30.30";
inline constexpr char kManualMaxArchiveNestedLevel[] = "1.3.6.1.4.1.6047.20.1.300.30.30.40";
inline constexpr char kManualActionOnArchivesExceededNestLevels[] = "1.3.6.1.4.1.6047.20.1.300.30.30.50";
inline constexpr char kManualActionOnPwdProtectedArchives[] = "1.3.6.1.4.1.6047.20.1.300.30.30.60";
inline constexpr char kManualScanDisallowedFilesInsideArchive[] = "1.3.6.1.4.1.6047.20.1.300.30.30.100";
inline constexpr char kManualScanDisallowedFilesInsideArchiveList[] = "1.3.6.1.4.1.6047.20.1.300.30.30.110";
inline constexpr char kManualActionOnDisallowedFilesInsideArchives[] = "1.3.6.1.4.1.6047.20.1.300.30.30.130";
inline constexpr char kManualQuarantineDroppedArchives[] = "1.3.6.1.4.1.6047.20.1.300.30.30.150";
inline constexpr char kManualGraywareScan[] = "1.3.6.1.4.1.6047.20.1.300.30.50.10";
inline constexpr char kManualActionOnGrayware[] = "1.3.6.1.4.1.6047.20.1.300.30.50.100";
inline constexpr char kManualGraywareExclusionList[] = "1.3.6.1.4.1.6047.20.1.300.30.50.110";
inline constexpr char kManualQuarantineGrayware[] = "1.3.6.1.4.1.6047.20.1.300.30.50.120";
inline constexpr char kManualGraywareQuarantineExcludedList[] = "1.3.6.1.4.1.6047.20.1.300.30.50.130";
inline constexpr char kManualGraywareScanReplacementTextTemplate[] = "1.3.6.1.4.1.6047.20.1.300.30.50.200";
inline constexpr char kManualUseFileTypeRecognition[] = "1.3.6.1.4.1.6047.20.1.300.30.90.10";
inline constexpr char kManualMaxMailNestedLevel[] = "1.3.6.1.4.1.6047.20.1.300.30.100.20";
// The account the on-demand scanner's public-folder walk runs as (secret).
inline constexpr char kManualScanAdminUserCredentials[] = "1.3.6.1.4.1.6047.20.1.300.30.100.50";
// "Scheduled Operations": one row per scheduled on-demand scan (column 0
// TaskID, 1 enabled, 2 name, 3 recurrence, 4 first start in s since 1970).
inline constexpr char kScheduledTasksTable[] = "1.3.6.1.4.1.6047.20.1.300.40.10";

// The rows of a store-scanning group, under kRealtimeStoreScan or
// kBackgroundStoreScan.
namespace store_scan {
inline constexpr char kVirusScanMailboxes[] = ".20.10";
inline constexpr char kVirusScanIncludedMailboxesTable[] = ".20.20";
inline constexpr char kVirusScanExcludedMailboxesTable[] = ".20.30";
inline constexpr char kVirusScanPublicFolders[] = ".20.40";
inline constexpr char kVirusScanIncludedFoldersTable[] = ".20.50";
inline constexpr char kVirusScanExcludedFoldersTable[] = ".20.60";
inline constexpr char kVirusScanMessageBody[] = ".20.70";
inline constexpr char kVirusScanAttachmentsList[] = ".20.80";
inline constexpr char kVirusScanExcludedAttachmentsList[] = ".20.90";
inline constexpr char kVirusScanDisinfection[] = ".20.300";
inline constexpr char kVirusScanQuarantineInfected[] = ".20.320";
inline constexpr char kVirusScanQuarantineExcludedList[] = ".20.330";
inline constexpr char kVirusScanReplacementTextTemplate[] = ".20.340";
inline constexpr char kVirusScanInsideArchive[] = ".30.10";
inline constexpr char kVirusScanInsideArchiveList[] = ".30.20";
inline constexpr char kVirusScanInsideArchiveExcludedList[] = ".30.30";
inline constexpr char kMaxArchiveNestedLevel[] = ".30.40";
inline constexpr char kActionOnArchivesExceededNestLevels[] = ".30.50";
inline constexpr char kActionOnPwdProtectedArchives[] = ".30.60";
inline constexpr char kQuarantineDroppedArchives[] = ".30.150";
inline constexpr char kUseFileTypeRecognition[] = ".90.10";
// The grayware group.
inline constexpr char kGraywareEnabled[] = ".50.10";
inline constexpr char kGraywareAction[] = ".50.100";
inline constexpr char kGraywareExclusionList[] = ".50.110";
inline constexpr char kGraywareQuarantine[] = ".50.120";
inline constexpr char kGraywareDoNotQuarantineList[] = ".50.130";
inline constexpr char kGraywareReplacementTemplate[] = ".50.200";
}  // namespace store_scan

// The rules of one mail direction, under kInboundTransport,
// kOutboundTransport or kInternalTransport. A variable's policy name is the
// direction's word ("Inbound", "Outbound", "Internal") and the constant's
// name without its k.
namespace transport {
// Attachment stripping.
inline constexpr char kStripAttachments[] = ".10.10";
inline constexpr char kStripAttachmentsList[] = ".10.20";
inline constexpr char kStripAttachmentsExcludedList[] = ".10.30";
inline constexpr char kActionOnDisallowedAttachments[] = ".10.50";
inline constexpr char kQuarantineStrippedAttachments[] = ".10.60";
inline constexpr char kStripAttachmentsQuarantineExcludedList[] = ".10.70";
inline constexpr char kStripAttachmentsRecipientNotificationTemplate[] = ".10.210";
inline constexpr char kStripAttachmentsSenderNotificationTemplate[] = ".10.260";
inline constexpr char kStripAttachmentsWithoutNotification[] = ".10.290";
inline constexpr char kStripAttachmentsAdminNotification[] = ".10.300";
// Virus scanning.
inline constexpr char kVirusScan[] = ".20.10";
inline constexpr char kVirusScanAttachmentsList[] = ".20.20";
inline constexpr char kVirusScanExcludedAttachmentsList[] = ".20.30";
inline constexpr char kVirusScanHeuristic[] = ".20.40";
inline constexpr char kVirusScanSandbox[] = ".20.45";
inline constexpr char kVirusScanDisinfection[] = ".20.100";
inline constexpr char kVirusScanActionOnInfection[] = ".20.110";
inline constexpr char kVirusScanQuarantineInfected[] = ".20.120";
inline constexpr char kVirusScanQuarantineExcludedList[] = ".20.130";
inline constexpr char kVirusScanRecipientNotificationTemplate[] = ".20.210";
inline constexpr char kVirusScanSenderNotificationTemplate[] = ".20.260";
inline constexpr char kVirusScanWithoutNotification[] = ".20.290";
inline constexpr char kVirusScanAdminNotification[] = ".20.300";
// Archives; the settings a store-scanning group has too keep its suffixes.
using store_scan::kActionOnArchivesExceededNestLevels;
using store_scan::kActionOnPwdProtectedArchives;
using store_scan::kMaxArchiveNestedLevel;
using store_scan::kQuarantineDroppedArchives;
using store_scan::kUseFileTypeRecognition;
using store_scan::kVirusScanInsideArchive;
using store_scan::kVirusScanInsideArchiveExcludedList;
using store_scan::kVirusScanInsideArchiveList;
inline constexpr char kScanDisallowedFilesInsideArchive[] = ".30.100";
inline constexpr char kScanDisallowedFilesInsideArchiveList[] = ".30.110";
inline constexpr char kActionOnDisallowedFilesInsideArchives[] = ".30.130";
inline constexpr char kProblematicArchiveAdminNotification[] = ".30.200";
inline constexpr char kProactiveVirusThreatDetection[] = ".40.10";
// Grayware.
using store_scan::kGraywareExclusionList;
inline constexpr char kGraywareScan[] = ".50.10";
inline constexpr char kActionOnGrayware[] = ".50.100";
inline constexpr char kQuarantineGrayware[] = ".50.120";
inline constexpr char kGraywareQuarantineExcludedList[] = ".50.130";
inline constexpr char kGraywareScanRecipientNotificationTemplate[] = ".50.210";
inline constexpr char kGraywareScanSenderNotificationTemplate[] = ".50.220";
inline constexpr char kGraywareScanWithoutNotification[] = ".50.230";
inline constexpr char kGraywareScanAdminNotification[] = ".50.250";
// Content filtering; the keyword variables name file lists.
inline constexpr char kFilterContent[] = ".60.10";
inline constexpr char kDisallowedKeywordsMessageSubject[] = ".60.20";
inline constexpr char kDisallowedKeywordsMessageText[] = ".60.30";
inline constexpr char kActionOnDisallowedContent[] = ".60.50";
inline constexpr char kContentFilterRecipientNotificationTemplate[] = ".60.210";
inline constexpr char kContentFilterSenderNotificationTemplate[] = ".60.260";
inline constexpr char kContentFilterAdminNotification[] = ".60.300";
// Spam (read for inbound mail only); the action table has the columns
// confidence level and action.
inline constexpr char kSpamFiltering[] = ".70.10";
inline constexpr char kHeuristicSpamAnalysis[] = ".70.20";
inline constexpr char kSpamFilteringLevel[] = ".70.30";
inline constexpr char kActionOnSpamMessageTable[] = ".70.40";
inline constexpr char kAddXHeaderSpamFlag[] = ".70.50";
inline constexpr char kAddXHeaderSpamSummary[] = ".70.51";
inline constexpr char kModifySpamMessageSubject[] = ".70.60";
inline constexpr char kTextToSpamMessageSubject[] = ".70.70";
inline constexpr char kForwardSpamToEmailAddress[] = ".70.80";
inline constexpr char kSafeSenders[] = ".70.122";
inline constexpr char kBlockedSenders[] = ".70.123";
inline constexpr char kSafeRecipients[] = ".70.132";
inline constexpr char kBlockedRecipients[] = ".70.133";
inline constexpr char kSpamFilterMaxMailSize[] = ".70.200";
// Disclaimer (read for outbound mail only).
inline constexpr char kAddDisclaimer[] = ".95.10";
inline constexpr char kDisclaimerText[] = ".95.20";
// Problematic mails.
inline constexpr char kActionOnMalformedMails[] = ".100.10";
inline constexpr char kMaxMailNestedLevel[] = ".100.20";
inline constexpr char kActionOnMailsExceededNestLevels[] = ".100.30";
inline constexpr char kQuarantineProblematicMails[] = ".100.100";
inline constexpr char kProblematicMailAdminNotification[] = ".100.150";
// Trusted mail.
inline constexpr char kMailTrustedSenders[] = ".110.10";
inline constexpr char kMailTrustedRecipients[] = ".110.20";
}  // namespace transport

// ---- status and statistics (20.2) ----
// The product's version ("8.10") and build, and the directory it is
// installed in, as set-up writes them.
inline constexpr char kProductVersion[] = "1.3.6.1.4.1.6047.20.2.1";
inline constexpr char kProductBuild[] = "1.3.6.1.4.1.6047.20.2.7";
inline constexpr char kInstallationDirectory[] = "1.3.6.1.4.1.6047.20.2.5";
// Table: the installed hot fixes; set-up clears it.
inline constexpr char kHotfixStatisticsTable[] = "1.3.6.1.4.1.6047.20.2.9.10";
// The MIB version set-up writes; a connection that can read it is confirmed.
inline constexpr char kMibVersion[] = "1.3.6.1.4.1.6047.20.2.4";
// Seconds since 1970.
inline constexpr char kLastStatisticsReset[] = "1.3.6.1.4.1.6047.20.2.3";
// 2 once the service is up, 1 while it stops.
inline constexpr char kServiceStatus[] = "1.3.6.1.4.1.6047.20.2.10";
// Seconds since 1970.
inline constexpr char kStatisticsLastUpdated[] = "1.3.6.1.4.1.6047.20.2.21.1";
// The bases of the inbound, outbound and internal mail's statistics (see
// transport_statistics below).
inline constexpr char kInboundStatistics[] = "1.3.6.1.4.1.6047.20.2.21.20";
inline constexpr char kOutboundStatistics[] = "1.3.6.1.4.1.6047.20.2.21.30";
inline constexpr char kInternalStatistics[] = "1.3.6.1.4.1.6047.20.2.21.40";
// Seconds since 1970 of the store scanner's last statistics flush.
inline constexpr char kStoreStatisticsLastUpdated[] = "1.3.6.1.4.1.6047.20.2.31.1";
inline constexpr char kProtectedMailboxes[] = "1.3.6.1.4.1.6047.20.2.31.10.10";
inline constexpr char kProtectedPublicFolders[] = "1.3.6.1.4.1.6047.20.2.31.10.20";
// The real-time store scanner's item counters.
inline constexpr char kStoreScannedItems[] = "1.3.6.1.4.1.6047.20.2.31.20.10";
inline constexpr char kStoreInfectedItems[] = "1.3.6.1.4.1.6047.20.2.31.20.20";
// The real-time store scanner's two statistics sets (real-time and
// background scanning), rows under each base (store_statistics below).
inline constexpr char kRealtimeStoreStatistics[] = "1.3.6.1.4.1.6047.20.2.31.20";
inline constexpr char kBackgroundStoreStatistics[] = "1.3.6.1.4.1.6047.20.2.31.30";
namespace store_statistics {
inline constexpr char kResetTime[] = ".5";  // seconds
inline constexpr char kNumScannedItems[] = ".10";
inline constexpr char kNumInfectedItems[] = ".20";
inline constexpr char kNumGraywareItems[] = ".25";
inline constexpr char kNumSuspiciousItems[] = ".30";
inline constexpr char kLastInfection[] = ".100";
inline constexpr char kLastInfectionTime[] = ".101";  // seconds
}  // namespace store_statistics

// The rows of one direction's statistics, under its base.
namespace transport_statistics {
inline constexpr char kLastResetStatistics[] = ".5";  // seconds
inline constexpr char kNumProcessedMessages[] = ".10";
inline constexpr char kNumInfectedMessages[] = ".20";
inline constexpr char kNumHighVirusRiskMessages[] = ".30";
inline constexpr char kNumMediumVirusRiskMessages[] = ".40";
inline constexpr char kNumGraywareMessages[] = ".45";
inline constexpr char kNumSuspiciousMessages[] = ".50";
inline constexpr char kNumStrippedAttachments[] = ".60";
inline constexpr char kNumBannedMessages[] = ".65";
inline constexpr char kNumSpamMessages[] = ".70";  // inbound only
inline constexpr char kLastInfection[] = ".100";
inline constexpr char kLastInfectionTime[] = ".101";  // seconds
}  // namespace transport_statistics

// ---- commands (20.3) ----
inline constexpr char kProductCommands[] = "1.3.6.1.4.1.6047.20.3";
// Statistics reset: the stamp the management console (Start) or the web
// console (StartEx) writes, and the variable the stamp is written back to.
inline constexpr char kResetStart[] = "1.3.6.1.4.1.6047.20.3.4.1.1";
inline constexpr char kResetStartAck[] = "1.3.6.1.4.1.6047.20.3.4.1.2";
inline constexpr char kResetStartEx[] = "1.3.6.1.4.1.6047.20.3.4.1.3";
inline constexpr char kResetStartExAck[] = "1.3.6.1.4.1.6047.20.3.4.1.4";
// 1: reset that direction's statistics.
inline constexpr char kResetInbound[] = "1.3.6.1.4.1.6047.20.3.4.2.10";
inline constexpr char kResetOutbound[] = "1.3.6.1.4.1.6047.20.3.4.2.20";
inline constexpr char kResetInternal[] = "1.3.6.1.4.1.6047.20.3.4.2.30";
// The real-time store scanner's statistics reset: the stamps, the
// variables they are written back to, and the marks of its two sets.
inline constexpr char kStoreResetStart[] = "1.3.6.1.4.1.6047.20.3.7.1.1";
inline constexpr char kStoreResetStartAck[] = "1.3.6.1.4.1.6047.20.3.7.1.2";
inline constexpr char kStoreResetStartEx[] = "1.3.6.1.4.1.6047.20.3.7.1.3";
inline constexpr char kStoreResetStartExAck[] = "1.3.6.1.4.1.6047.20.3.7.1.4";
inline constexpr char kStoreResetRealtime[] = "1.3.6.1.4.1.6047.20.3.7.2.10";
inline constexpr char kStoreResetBackground[] = "1.3.6.1.4.1.6047.20.3.7.2.20";

// On-demand scan commands that the management console sets (any value but
// "0" is a command) and the variables each is acknowledged in.
inline constexpr char kOdsStartSignal[] = "1.3.6.1.4.1.6047.20.3.10.1.1";
inline constexpr char kOdsStartSignalAck[] = "1.3.6.1.4.1.6047.20.3.10.1.2";
inline constexpr char kOdsExStartSignal[] = "1.3.6.1.4.1.6047.20.3.10.1.3";
inline constexpr char kOdsExStartSignalAck[] = "1.3.6.1.4.1.6047.20.3.10.1.4";
inline constexpr char kOdsStopSignal[] = "1.3.6.1.4.1.6047.20.3.10.2.1";
inline constexpr char kOdsStopSignalAck[] = "1.3.6.1.4.1.6047.20.3.10.2.2";
inline constexpr char kOdsExStopSignal[] = "1.3.6.1.4.1.6047.20.3.10.2.3";
inline constexpr char kOdsExStopSignalAck[] = "1.3.6.1.4.1.6047.20.3.10.2.4";

// ---- private copies (20.4) ----
// The manual scan's "initial scanning" flag (bool): the hook layer service
// starts the on-demand scanner at its start while it is set.
inline constexpr char kOdsInitialScanning[] = "1.3.6.1.4.1.6047.20.4.10.1";
// The store scanner's vendor text that set-up registers with the store.
inline constexpr char kScannerVendor[] = "1.3.6.1.4.1.6047.20.4.20.1";
// The on-demand scanner's own state per scheduled task, column 0 the TaskID.
inline constexpr char kPrivateScheduledTasksTable[] = "1.3.6.1.4.1.6047.20.4.30";
// The absolute quarantine path as the protection service last stored it.
inline constexpr char kQuarantineStoragePathCopy[] = "1.3.6.1.4.1.6047.20.4.40.20";

// ---- the maker's file-level anti-virus products (12 and 31) ----
// Tables of excluded paths (column 0), one per product line; the agent's
// uninstall takes its folders out of them.
inline constexpr char kFileAvExclusionsTable[] = "1.3.6.1.4.1.6047.12.1.111.2.100.100.50";
inline constexpr char kFileAvServerExclusionsTable[] = "1.3.6.1.4.1.6047.31.1.111.2.100.100.50";

}  // namespace velmoran::oid
