#pragma once
// The policy variables of one mail direction's transport rules as read:
// one values struct whose member initialisers are the inbound defaults
// (OutboundPolicyDefaults and InternalPolicyDefaults hold the other two
// directions'), and its rows, whose OIDs are suffixes (oid::transport) read
// under the direction's base. Lists, templates and keyword lists are held by
// name; the store resolves them into the record (records.h).
//
// The rows are split where the store reads something that is not a row:
// DirectionRows (attachments, viruses, archives, the two loose flags,
// problematic and trusted mail, grayware, content filtering without its
// keyword lists), then the keyword lists, then for inbound mail the spam
// rows around the spam action table (SpamRowsBeforeTable,
// SpamRowsAfterTable), and for outbound mail DisclaimerRows. Labels are the
// policy names without the direction's word.
//
// Beside the directions, RescanPolicy holds the rescan values all of them
// share (full OIDs, RescanRows), with their defaults; BoundedRescan turns
// them into the record's milliseconds and keeps the mail's budget below
// Postfix's wait for the content filter, so that a mail the sink cannot scan
// in time is deferred by the sink (451) and never timed out by Postfix.
#include <cstdint>
#include <span>
#include <string>

#include "foundation/settings/builtin_names.h"
#include "foundation/settings/setting_table.h"
#include "smtp-sink/settings/records.h"

namespace velmoran::smtpsink {

using settings::kAllFilesList;
using settings::kDisallowedFilesList;
using settings::kMassMailerWormsList;
using settings::kUnsafeFilesList;
// The template of the warning to the sender of a problematic mail; no
// policy variable names it.
inline constexpr char kProblematicMailSenderTemplate[] = "Default Notification to Sender";
inline constexpr char kDefaultSpamSubjectTag[] = "*** SPAM ***";
// Five lines joined by line feeds, no final one.
inline constexpr char kDefaultDisclaimerText[] =
    "###########################################\n"
    "This e-mail and any files transmitted with it are confidential and \n"
    "intended solely for the use of the individual or entity to whom they \n"
    "are addressed. If you have received this e-mail in error please notify \n"
    "the system manager.";

struct DirectionPolicy {
  // Attachment stripping.
  bool stripAttachments = true;
  std::string stripAttachmentsList = kDisallowedFilesList;
  std::string stripAttachmentsExcludedList;
  int32_t actionOnDisallowedAttachments = 0;  // normalised by the store
  bool quarantineStrippedAttachments = true;
  std::string stripAttachmentsQuarantineExcludedList;
  std::string stripAttachmentsRecipientNotificationTemplate;
  std::string stripAttachmentsSenderNotificationTemplate;
  std::string stripAttachmentsWithoutNotification;
  int32_t stripAttachmentsAdminNotification = 1;
  // Virus scanning.
  bool virusScan = true;
  bool virusScanHeuristic = true;
  std::string virusScanAttachmentsList = kAllFilesList;
  std::string virusScanExcludedAttachmentsList;
  bool virusScanDisinfection = false;
  int32_t virusScanActionOnInfection = 1;  // normalised by the store
  bool virusScanQuarantineInfected = true;
  std::string virusScanQuarantineExcludedList = kMassMailerWormsList;
  std::string virusScanRecipientNotificationTemplate;
  std::string virusScanSenderNotificationTemplate;
  std::string virusScanWithoutNotification = kMassMailerWormsList;
  int32_t virusScanAdminNotification = 1;
  // Archives.
  bool virusScanInsideArchive = true;
  std::string virusScanInsideArchiveList = kUnsafeFilesList;
  std::string virusScanInsideArchiveExcludedList;
  int32_t maxArchiveNestedLevel = 3;
  int32_t actionOnArchivesExceededNestLevels = 1;
  int32_t actionOnPwdProtectedArchives = 1;
  bool quarantineDroppedArchives = true;
  bool scanDisallowedFilesInsideArchive = false;
  std::string scanDisallowedFilesInsideArchiveList = kDisallowedFilesList;
  int32_t actionOnDisallowedFilesInsideArchives = 1;
  int32_t problematicArchiveAdminNotification = 1;
  bool proactiveVirusThreatDetection = true;
  bool useFileTypeRecognition = true;
  // Problematic mails.
  int32_t maxMailNestedLevel = 3;
  int32_t actionOnMalformedMails = 1;
  int32_t actionOnMailsExceededNestLevels = 1;
  bool quarantineProblematicMails = true;
  int32_t problematicMailAdminNotification = 1;
  // Trusted mail.
  std::string mailTrustedSenders;
  std::string mailTrustedRecipients;
  // Grayware.
  bool graywareScan = true;
  int32_t actionOnGrayware = 2;  // normalised by the store
  std::string graywareExclusionList;
  bool quarantineGrayware = true;
  std::string graywareQuarantineExcludedList;
  std::string graywareScanRecipientNotificationTemplate;
  std::string graywareScanSenderNotificationTemplate;
  std::string graywareScanWithoutNotification;
  int32_t graywareScanAdminNotification = 1;
  // Content filtering (the keyword lists are read by the store).
  bool filterContent = false;
  int32_t actionOnDisallowedContent = 2;
  int32_t contentFilterAdminNotification = 1;
  std::string contentFilterRecipientNotificationTemplate;
  std::string contentFilterSenderNotificationTemplate;
  // Spam (inbound only; the action table is read by the store).
  bool spamFiltering = true;
  bool heuristicSpamAnalysis = true;
  int32_t spamFilteringLevel = 5;
  bool addXHeaderSpamFlag = true;
  bool addXHeaderSpamSummary = true;
  bool modifySpamMessageSubject = true;
  std::string textToSpamMessageSubject = kDefaultSpamSubjectTag;
  std::string forwardSpamToEmailAddress;
  std::string safeSenders;
  std::string blockedSenders;
  std::string safeRecipients;
  std::string blockedRecipients;
  int32_t spamFilterMaxMailSize = 200;
  // Disclaimer (outbound only).
  bool addDisclaimer = false;
  std::string disclaimerText = kDefaultDisclaimerText;
};

// The rescan values as read (counts and seconds; a negative value counts
// as 0).
struct RescanPolicy {
  int32_t maxRescans = 2;
  int32_t rescanInterval = 120;
  int32_t messageScanBudget = 300;
};
// Postfix's wait for the content filter's answer (smtp_data_done_timeout)
// less the time the last scan and the write-back may take: the highest
// budget whatever the policy says.
inline constexpr int32_t kMaxMessageScanBudgetSeconds = 600 - 120;

const DirectionPolicy& OutboundPolicyDefaults();
const DirectionPolicy& InternalPolicyDefaults();

std::span<const settings::Row<DirectionPolicy>> DirectionRows();
std::span<const settings::Row<DirectionPolicy>> SpamRowsBeforeTable();
std::span<const settings::Row<DirectionPolicy>> SpamRowsAfterTable();
std::span<const settings::Row<DirectionPolicy>> DisclaimerRows();
std::span<const settings::Row<RescanPolicy>> RescanRows();
// The record's values: each value at least 0, the budget at most
// kMaxMessageScanBudgetSeconds, the wait at most the budget.
RescanSettings BoundedRescan(const RescanPolicy& policy);

}  // namespace velmoran::smtpsink
