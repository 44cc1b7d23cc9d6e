#pragma once
// The policy variables of one mail direction's transport rules (under
// oid::kInboundTransport, kOutboundTransport or kInternalTransport), which
// the SMTP sink reads and the protection service's settings export writes:
// one values struct whose member initialisers are the inbound defaults (the
// sink holds the other two directions'), and its rows, whose OIDs are
// suffixes (oid::transport) read under the direction's base. Lists,
// templates and keyword lists are held by name.
//
// The rows are split where the sink reads something that is not a row:
// DirectionRows (attachments, viruses, archives, the two loose flags,
// problematic and trusted mail, grayware, content filtering without its
// keyword lists), then the keyword lists, then for inbound mail the spam
// rows around the spam action table (SpamRowsBeforeTable,
// SpamRowsAfterTable), and for outbound mail DisclaimerRows. Labels are the
// policy names without the direction's word.
#include <cstdint>
#include <span>
#include <string>

#include "foundation/settings/builtin_names.h"
#include "foundation/settings/setting_table.h"

namespace velmoran::settings {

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

std::span<const Row<DirectionPolicy>> DirectionRows();
std::span<const Row<DirectionPolicy>> SpamRowsBeforeTable();
std::span<const Row<DirectionPolicy>> SpamRowsAfterTable();
std::span<const Row<DirectionPolicy>> DisclaimerRows();

}  // namespace velmoran::settings
