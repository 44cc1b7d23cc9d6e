#include "smtp-sink/scanner/message_scanner.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/alerts/alerts.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/suspicion_texts.h"
#include "mime/codec.h"
#include "mime/enclosed.h"
#include "mime/headers.h"
#include "mime/ops/header_words.h"
#include "mime/ops/message_ops.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "lib/directory/environment.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/alerts.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/scanner/attachment_selection.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kMessageScannerModule = kTraceModule;

const std::string& MessageScannerText(uint32_t id) { return NvLocalisedText(id); }

// A header text with its encoded words decoded, trimmed.
std::string DecodedHeader(const mime::CMfcString* text, int codePage) {
  if (text == nullptr) return {};
  std::u16string wide;
  mime::DecodeEncodedWordsToWide(*text, wide, static_cast<uint32_t>(codePage));
  return std::string(Trimmed(plat::Utf16ToUtf8(wide)));
}

// The last `maxChars` characters of a UTF-8 text.
std::string LastChars(const std::string& text, size_t maxChars) {
  std::u32string chars = NvDecodeUtf8(text);
  if (chars.size() <= maxChars) return text;
  return NvEncodeUtf8(chars.substr(chars.size() - maxChars));
}

// A part's file name as the walk shows it: the TNEF name from UTF-16, a
// MIME name with its encoded words decoded and cut to its end.
std::string ShownName(const mime::CMfcString& raw, bool tnef, int codePage) {
  if (tnef) {
    std::string name = plat::Utf16LeBytesToUtf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.length());
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name;
  }
  return LastChars(DecodedHeader(&raw, codePage), kAttachmentNameMaxChars);
}

}  // namespace

bool IsValidQuarantineId(const std::string& id) {
  return !id.empty() && !plat::IEquals(id, MessageScannerText(1003)) && id != "-1";
}

NVMessageScanner::NVMessageScanner(mime::CMfcMessage* message, int direction, const MessageScanSettings* scanSettings,
                                   MessageScanSummary* summary, HANDLE stopEvent, MailMsgInfo* messageInfo,
                                   IMsgQuarantWrapInterface* quarantineWrapper)
    : m_message(message), m_summary(summary), m_stopEvent(stopEvent), m_quarantineWrapper(quarantineWrapper) {
  m_contentSize = messageInfo != nullptr ? messageInfo->contentSize : 0;
  if (scanSettings != nullptr) {
    m_settings = scanSettings->settings;
    m_warningSender = scanSettings->warningSender;
    m_replacementName = scanSettings->replacementName;
    m_ownMail = scanSettings->ownMail;
    m_route.call = scanSettings->scanCall;
    m_route.rescan = scanSettings->rescan;
    m_withoutQuarantineCopy = scanSettings->withoutQuarantineCopy;
  }
  m_codePage = mime::GetMessageCodepage(message);
  m_reasonDetails = MessageScannerText(1003);
  m_quarantineId = MessageScannerText(1003);
  if (summary != nullptr && summary->reprocess) {
    m_properties.reprocess = true;
    if (IsValidQuarantineId(summary->quarantineId)) m_quarantineId = summary->quarantineId;
  }
  m_properties.direction = direction;
  m_properties.clientInternal = scanSettings != nullptr && scanSettings->clientInternal;
  m_properties.messageInfo = messageInfo;
  m_properties.sender = MessageScannerText(1004);
  m_properties.recipientsText = MessageScannerText(1005);
  if (messageInfo != nullptr) {
    if (!messageInfo->sender.Empty()) m_properties.sender = messageInfo->sender.Ansi();
    if (!messageInfo->recipients.empty()) {
      std::u16string joined;
      JoinRecipients(messageInfo->recipients, joined, kJoinedRecipients);
      m_properties.recipientsText = plat::Utf16ToUtf8(joined);
    }
  }
  m_properties.subject = DecodedHeader(mime::GetSubjectText(message), m_codePage);
  if (m_properties.subject.empty()) m_properties.subject = MessageScannerText(1001);
  m_properties.messageId = DecodedHeader(mime::GetMessageIdText(message), m_codePage);
  if (m_properties.messageId.empty()) m_properties.messageId = MessageScannerText(1001);
  if (message != nullptr) {
    mime::CMfcBasicMessage basic(message);
    m_properties.hasDisclaimer = mime::HasDisclaimer(basic);
    mime::CMfcString correlator = mime::GetTnefCorrelator(message);
    m_properties.tnefCorrelator = std::string(Trimmed(std::string(correlator.data(), correlator.length())));
  }
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "xMsTnefCorrelator: Length:%d, '%s'\n",
          static_cast<int>(m_properties.tnefCorrelator.size()), m_properties.tnefCorrelator.c_str());
  m_properties.scanner = this;
}

IMailMsgProperties* NVMessageScanner::GetMailMsg() {
  return m_properties.messageInfo != nullptr ? m_properties.messageInfo->mailMsg : nullptr;
}

int NVMessageScanner::scan(bool& changed) {
  changed = false;
  if (m_message == nullptr || m_settings == nullptr || m_stopEvent == nullptr || m_summary == nullptr) return 0;
  m_route.deadline = plat::DeadlineAfter(m_route.rescan.MessageBudgetMs);
  bool trusted = false;
  const bool completed = Guarded([&] {
    trusted = ApplyTrustedRecipients();
    if (!trusted) Walk(changed);
  });
  if (trusted) return kScanDeliver;
  if (!m_retryLater && !completed) FailScan();
  // A mail deferred after the walk asked for its quarantine has its copy
  // made all the same, so that its retry does not make another.
  MakeWantedCopy();
  if (m_retryLater) return kScanRetryLater;
  // A quarantine copy that neither the commit nor the spool took: the MTA
  // keeps the mail, and nothing is sent, forked or changed on its account
  // until a retry has made the copy (so no notification goes out twice).
  if (m_quarantineFailed) return StopOrDeliver();

  if (m_properties.reprocess && IsValidQuarantineId(m_quarantineId)) {
    const uint64_t id = std::strtoull(m_quarantineId.c_str(), nullptr, 10);
    const bool failed = m_stop || (m_reason == reason::kSpam && m_classes.SpamBlocksDelivery()) ||
                        (m_reason != reason::kUnknown && m_reason != reason::kSpam);
    HRESULT hr = E_INVALIDARG;
    if (failed) {
      NVTRACE(kMessageScannerModule, TRACE_INFO, 1,
              "Message with QID: '%s' is not reprocessed. Reason: '%d', ReasonDetails: '%s'\n", m_quarantineId.c_str(),
              m_reason, m_reasonDetails.c_str());
      if (m_quarantineWrapper != nullptr) {
        hr = m_quarantineWrapper->notifyVLT(id, true, GetQuarantineReasonStatus(m_reason), m_reasonDetails.c_str());
      }
      NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "notifyVLT result: 0x%08X\n", static_cast<unsigned>(hr));
      return kScanStop;
    }
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Message with QID: '%s' is reprocessed successfully.\n",
            m_quarantineId.c_str());
    if (m_quarantineWrapper != nullptr) hr = m_quarantineWrapper->notifyVLT(id, true, 0, "");
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "notifyVLT result: 0x%08X\n", static_cast<unsigned>(hr));
  }
  if (m_properties.tnefCorrelator.empty() && AddDisclaimer(m_message, 1)) changed = true;
  if (m_properties.hasDisclaimer) {
    mime::CMfcBasicMessage basic(m_message);
    if (mime::MarkDisclaimer(basic)) changed = true;
  }
  if (!m_ownMail) {
    createWarnings(m_properties.reprocess, changed);
  } else if (m_results.Size() > 0 || m_summary->bannedContentFound) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Own notification with findings: it is stopped\n");
    m_stop = true;
  }
  if (m_stop) return StopOrDeliver();
  if (m_classes.settings == nullptr || !m_classes.settings->spamFiltering) return kScanDeliver;
  int action = kScanDeliver;
  Guarded([&] { action = m_classes.ProcessRecipientClasses(changed); });
  return action;
}

int NVMessageScanner::StopOrDeliver() const {
  // A mail whose quarantine copy neither the commit nor the spool took is
  // kept by the MTA rather than lost (stopped) or delivered without what
  // was removed from it.
  if (m_quarantineFailed) {
    NVTRACE(kMessageScannerModule, TRACE_WARNING, 1, "The mail could not be quarantined: it is deferred\n");
    return kScanRetryLater;
  }
  return m_stop ? kScanStop : kScanDeliver;
}

int NVMessageScanner::scanWhole(const mime::CMfcString& content) {
  if (m_settings == nullptr || m_stopEvent == nullptr || m_summary == nullptr) return kScanDeliver;
  m_route.deadline = plat::DeadlineAfter(m_route.rescan.MessageBudgetMs);
  NVItemScanner item(kItemMessageBody, MessageScannerText(1010), &m_properties, m_settings, m_stop);
  item.m_input = &content;
  item.m_item.size = content.length();
  item.m_item.sizeText = std::to_string(item.m_item.size);
  // One request answers for the body and for the whole-mail scan under it:
  // the object is the mail as received, asked with the engines' own parsing
  // too, so its detection is the whole mail's and is explained by itself.
  item.m_wholeMail = true;
  const bool completed = Guarded([&] { processBody(item); });
  if (!m_retryLater && !completed) FailScan();
  MakeWantedCopy();
  if (m_retryLater) return kScanRetryLater;
  // The object is the whole mail: what would remove or replace it stops it.
  if (item.m_changedFlag) m_stop = true;
  return StopOrDeliver();
}

void NVMessageScanner::Walk(bool& changed) {
  ClassifyRecipients();
  // The mail as received, kept (a shared copy) before the walk changes it.
  const mime::CMfcString asReceived = m_message->AsString();
  ScanParts(m_message, changed, 1, 1);
  ScanWholeUnderWalk(asReceived);
  if (!m_stop && !m_retryLater) {
    CheckSpamAndVod();
    m_summary->spamApplies = SpamProcessingApplies() ? 1 : 0;
  }
}

// A scan that ended in an exception is a failed scan: the mail is stopped,
// quarantined as the problematic-mail setting says, and reported.
void NVMessageScanner::FailScan() {
  NVTRACE(kMessageScannerModule, TRACE_ERROR, 1, "The scan of the mail failed: it is stopped\n");
  m_summary->suspiciousFound = true;
  m_stop = true;
  quarantineMessage(reason::kScanFailure, MessageScannerText(1002), m_settings->quarantineProblematicMails);
  if (m_settings->problematicMailAdminNotification > 0) {
    const auto severity = static_cast<uint32_t>(m_settings->problematicMailAdminNotification);
    ReportWithId([this, severity](const std::string& id) {
      report_event(scanclient::kAlertObjectScanFailed.withSeverity(severity), m_properties.sender,
                   m_properties.recipientsText, m_properties.subject, MessageScannerText(1003),
                   MessageScannerText(1003), std::to_string(m_contentSize), MessageScannerText(1009), id,
                   MessageScannerText(1002));
    });
  }
}

void NVMessageScanner::quarantineMessage(int reason, const std::string& details, bool quarantine) {
  if (m_properties.reprocess) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Message reprocessing... Qid: '%s'. Exit.\n", m_quarantineId.c_str());
    setMessageReason(reason, details);
    return;
  }
  if (quarantine || m_wantQuarantine) setMessageReason(reason, details);
  if (quarantine) m_wantQuarantine = true;
}

void NVMessageScanner::MakeWantedCopy() {
  if (!m_wantQuarantine || m_copyTried) return;
  m_copyTried = true;
  if (m_quarantineWrapper != nullptr) MakeCopy();
  // What named the quarantine id while it was to come names it now.
  for (scanclient::ScanResult* result : m_resultsAwaitingId) result->m_quarantineId = m_quarantineId;
  m_resultsAwaitingId.clear();
  std::vector<std::function<void(const std::string&)>> alerts;
  alerts.swap(m_alertsAwaitingId);
  // Past the walk's guard: an alert that cannot be raised is not the mail's end.
  for (const auto& report : alerts) Guarded([&] { report(m_quarantineId); });
}

void NVMessageScanner::ReportWithId(std::function<void(const std::string& quarantineId)> report) {
  if (m_wantQuarantine && !m_copyTried) {
    m_alertsAwaitingId.push_back(std::move(report));
  } else {
    report(m_quarantineId);
  }
}

void NVMessageScanner::MakeCopy() {
  IMailMsgProperties* mail = GetMailMsg();
  HRESULT hr = E_FAIL;
  const std::u16string subject = plat::Utf8ToUtf16(m_properties.subject);
  // An exception is a copy not made: the mail is kept as after a failure.
  const bool completed = Guarded([&] {
    if (mail != nullptr) PutProductStringW(mail, kPropSavedSubject, subject.c_str());
    hr = m_quarantineWrapper->quarantineMessage(m_reason, m_reasonDetails.c_str(), m_quarantineId);
  });
  if (!completed) {
    hr = E_FAIL;
    m_quarantineId.clear();
  }
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "quarantineMessage result: 0x%08X, Qid:'%s'\n",
          static_cast<unsigned>(hr), m_quarantineId.c_str());
  if (FAILED(hr) && m_withoutQuarantineCopy) {
    // Deferred long enough: the scan's action goes on without the copy.
    m_copyFailed = true;
    NVTRACE(kMessageScannerModule, TRACE_ERROR, 1, "The mail could not be quarantined: it is handled without a copy\n");
    report_event(alerts::kMailNotQuarantined, m_properties.sender, m_properties.recipientsText, m_properties.subject,
                 m_reasonDetails);
  } else if (FAILED(hr)) {
    m_quarantineFailed = true;
    m_copyFailed = true;
  } else if (!m_quarantineId.empty()) {
    m_resultsQuarantineId = m_quarantineId;
  }
}

void NVMessageScanner::setMessageReason(int reason, const std::string& details) {
  if (CompareQuarantineReasons(reason, m_reason) > 0) {
    m_reason = reason;
    m_reasonDetails = details;
  }
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "m_messageReason: '%d', m_messageReasonDetails: '%s'\n", m_reason,
          m_reasonDetails.c_str());
}

void NVMessageScanner::AddResult(const std::string& objectName, const std::string& reasonText,
                                 const std::string& actionText, uint32_t size, const std::string& detailText, int type,
                                 const std::string* quarantineId) {
  auto result = std::make_unique<scanclient::ScanResult>();
  result->m_kind = type;
  result->m_objectName = objectName;
  result->m_threatName = reasonText;
  result->m_actionText = actionText;
  result->m_quarantineId = quarantineId != nullptr ? *quarantineId : m_quarantineId;
  result->m_detailText = detailText;
  result->m_size = size;
  if (quarantineId == nullptr && m_wantQuarantine && !m_copyTried) m_resultsAwaitingId.push_back(result.get());
  m_results.Add(std::move(result));
}

const std::string& NVMessageScanner::DetailText() const { return m_properties.serverInfo; }

void NVMessageScanner::ScanParts(mime::CMfcMessage* message, bool& changed, int depth, int level) {
  const int32_t kind = mime::GetMessageKind(message);
  const bool tnef = kind == mime::kKindTnef;
  std::vector<WalkPart> parts = ListMessageParts(message, kind);
  const int32_t n = static_cast<int32_t>(parts.size());
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "processMessage mType:%u, Depth:%u/%u, %u parts, mcp:%d\n",
          static_cast<unsigned>(kind), static_cast<unsigned>(depth), static_cast<unsigned>(level),
          static_cast<unsigned>(n), m_codePage);
  CheckForDisallowedContent(message, kind, n, depth);
  if (!tnef) CheckReadings(message, depth, level);
  if (kind == mime::kKindMultipartMime) ScanFraming(message, changed, depth, level);
  WalkParts(parts, tnef, changed, depth, level);
  // The body parts are this message's own; a single part or a plain body is
  // walked (with its blocks) as a part.
  if (kind == mime::kKindMultipartMime && !m_retryLater) CheckUnwalked(message, nullptr);
  if (tnef && !m_stop && !m_retryLater && AddDisclaimer(message, depth)) changed = true;
}

void NVMessageScanner::ScanEntityParts(mime::CMfcEntity* entity, bool& changed, int depth, int level) {
  std::vector<WalkPart> parts = ListBodyParts(entity);
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "processMultipart Depth:%u/%u, %u parts\n",
          static_cast<unsigned>(depth), static_cast<unsigned>(level), static_cast<unsigned>(parts.size()));
  ScanFraming(entity, changed, depth, level);
  WalkParts(parts, false, changed, depth, level);
  if (!m_retryLater) CheckUnwalked(entity, nullptr);
}

void NVMessageScanner::CheckReadings(mime::CMfcEntity* entity, int depth, int level) {
  if (m_retryLater || !mime::ReadsTwoWays(*entity)) return;
  NVTRACE(kMessageScannerModule, TRACE_WARNING, 1, "A header block reads two ways: the mail is malformed\n");
  m_summary->suspiciousFound = true;
  if (m_settings->actionOnMalformedMails == 1 || m_otherReading) {
    StopMalformed();
    return;
  }
  mime::MessageHolder other(mime::NewNestedMessage(mime::OtherReading(*entity), m_message));
  if (other.Get() == nullptr) {
    StopMalformed();
    return;
  }
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "The other reading is walked too\n");
  const int savedCodePage = m_codePage;
  bool otherChanged = false;
  // An exception ends the whole scan (a failed scan), so the flag need not
  // be reset on that way out.
  m_otherReading = true;
  ScanParts(other.Get(), otherChanged, depth, level);
  m_otherReading = false;
  m_codePage = savedCodePage;
  // What it would remove or replace stays in the mail's own reading.
  if (otherChanged && !m_retryLater) StopMalformed();
}

void NVMessageScanner::StopMalformed() {
  if (m_malformedStopped) return;
  m_malformedStopped = true;
  const bool wasStopped = m_stop;
  m_stop = true;
  NVTRACE(kMessageScannerModule, TRACE_WARNING, 1, "The malformed mail is stopped\n");
  StructureStopped(m_settings->quarantineProblematicMails, !wasStopped, 1017);
}

bool NVMessageScanner::ScanEnclosedEntity(WalkPart& part, bool& changed, int depth, int level) {
  mime::CMfcEntity* entity = part.Entity();
  if (entity == nullptr) return false;
  mime::CMfcString text;
  if (mime::DecodedMultipart(*entity, text)) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    part#%d is a multipart in a transfer encoding\n", part.index);
  } else if (mime::SignedEntity(*entity, text)) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    part#%d carries a signed entity\n", part.index);
  } else {
    return false;
  }
  mime::MessageHolder nested(mime::NewNestedMessage(text, m_message));
  if (nested.Get() == nullptr) throw std::bad_alloc();
  if (!MayEnter(depth, level)) return false;
  bool nestedChanged = false;
  ScanParts(nested.Get(), nestedChanged, depth, level);
  // What needs a change there cannot be written back into the encoded
  // text: the part goes whole.
  if (!nestedChanged || m_retryLater) return m_retryLater;
  part.Remove();
  changed = true;
  return true;
}

void NVMessageScanner::ScanOtherDecodings(WalkPart& part, int itemKind, const std::string& name, bool compound,
                                          int depth, int level, bool& changed) {
  std::vector<mime::CMfcString> decodings = part.OtherDecodings();
  for (mime::CMfcString& decoding : decodings) {
    if (m_retryLater) return;
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    part#%d is scanned in another decoding too\n", part.index);
    WalkPart through = part;
    through.otherDecoding = true;
    NVPartScanner item(itemKind, name, &m_properties, m_settings, m_stop, &decoding, through, compound);
    if (itemKind == kItemMessageBody) {
      processBody(item);
    } else {
      processAttachment(item, depth, level);
    }
    if (item.m_changedFlag) {
      changed = true;
      return;
    }
  }
}

void NVMessageScanner::ScanFraming(mime::CMfcEntity* entity, bool& changed, int depth, int level) {
  std::vector<WalkPart> blocks = ListFramingBlocks(entity);
  if (blocks.empty() || m_retryLater) return;
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "processFraming Depth:%u/%u, %u blocks\n", static_cast<unsigned>(depth),
          static_cast<unsigned>(level), static_cast<unsigned>(blocks.size()));
  mime::CMfcBody* preamble = entity->Body()->Preamble();
  mime::CMfcBody* epilogue = entity->Body()->Epilogue();
  WalkParts(blocks, false, changed, depth, level);
  // Blocks past the part budget stayed plain text.
  for (mime::CMfcBody* text : {preamble, epilogue})
    if (text != nullptr && !m_retryLater) CheckUnwalked(entity, text);
}

void NVMessageScanner::WalkParts(std::vector<WalkPart>& parts, bool tnef, bool& changed, int depth, int level) {
  for (size_t i = parts.size(); i-- > 0 && !m_retryLater;) {
    // The blocks of a decoded text go with the text when it is removed, the
    // forks of a BinHex block with the block.
    if (parts[i].Gone()) continue;
    ExaminePart(parts[i], tnef, changed, depth, level);
  }
}

void NVMessageScanner::ExaminePart(WalkPart& part, bool tnef, bool& changed, int depth, int level) {
  const int32_t i = part.index;
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "--- Examine part#%d\n", i);
  if (part.place == PartPlace::kBodyPart) {
    CheckReadings(part.entity, depth, level);
    if (m_retryLater) return;
  }
  const int32_t size = part.EncodedSize();
  bool compound = false;
  const bool attachment = part.IsAttachment(&compound);
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "part %d compound:%d, attachment:%d\n", i, compound, attachment);
  if (attachment && compound) {
    compound = false;
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Part is attachment, assume not compound\n");
  } else if (compound && size <= static_cast<int32_t>(kSmallestNestedMessage)) {
    compound = false;
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Part encoded size %d <= %d, assume not compound\n", size,
            static_cast<int>(kSmallestNestedMessage));
  }
  const std::string type = part.MediaType();
  const bool embedded = compound && (tnef || part.CarriesMail());
  const int partDepth = embedded ? depth + 1 : depth;
  const int partLevel = compound ? level + 1 : level;
  if (compound && !MayEnter(partDepth, partLevel)) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    part#%d processing is skipped\n", i);
    return;
  }

  std::string name;
  int itemKind = NamePart(part, attachment, tnef, type, name);

  if (!embedded && ScanEnclosedEntity(part, changed, depth, level + 1)) return;
  // A multipart inside a multipart is walked in place, one level down.
  if (compound && !embedded) {
    if (mime::CMfcEntity* multipart = part.MultipartEntity()) {
      ScanEntityParts(multipart, changed, depth, partLevel);
      return;
    }
  }

  mime::CMfcString content;
  if (!part.Decode(content)) {
    DropUndecodablePart(part, name, size, changed);
    return;
  }

  if (compound) {
    NVPartScanner nested(kItemEmbeddedMessage, name, &m_properties, m_settings, m_stop, &content, part, true);
    if (ProcessNestedMessage(nested, partDepth, partLevel, embedded && !tnef)) {
      changed = changed || nested.m_changedFlag;
      return;
    }
  }
  if (tnef && itemKind != kItemMessageBody && (name.empty() || StartsWithNoCase(name, "Untitled Attachment")) &&
      HasOleSignature(&content)) {
    itemKind = kItemOleObject;
    name = "OleObject";
  }
  ScanPartItem(part, content, itemKind, name, compound, changed, depth, level);
}

int NVMessageScanner::NamePart(WalkPart& part, bool attachment, bool tnef, const std::string& type, std::string& name) {
  const int32_t i = part.index;
  if (!attachment) {
    name = MessageScannerText(1010);
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    part#%d is message body\n", i);
    return kItemMessageBody;
  }
  mime::CMfcString raw;
  if (part.Name(raw)) name = ShownName(raw, tnef, m_codePage);
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    Part#%d FileName: '%s'\n", i, name.c_str());
  if (StartsWithNoCase(name, kNamelessAttachment) &&
      (plat::IEquals(type, "text/plain") || plat::IEquals(type, "text/html"))) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    part#%d is '%s' message body\n", i, name.c_str());
    name = MessageScannerText(1010);
    return kItemMessageBody;
  }
  return kItemAttachment;
}

void NVMessageScanner::DropUndecodablePart(WalkPart& part, const std::string& name, int32_t size, bool& changed) {
  // Never delivered undecoded.
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "    Part#%d can't be decoded\n", part.index);
  m_summary->suspiciousFound = true;
  const std::string& action = MessageScannerText(m_stop ? 1009 : 1006);
  const std::string detail = !m_properties.serverInfo.empty() ? m_properties.serverInfo : directory::GetHostName();
  quarantineMessage(reason::kSuspicious, MessageScannerText(1013), m_settings->quarantineProblematicMails);
  if (m_settings->virusScanAdminNotification > 0) {
    const auto severity = static_cast<uint32_t>(m_settings->virusScanAdminNotification);
    ReportWithId([this, severity, name, size, action](const std::string& id) {
      report_event(scanclient::kAlertObjectScanFailed.withSeverity(severity), m_properties.sender,
                   m_properties.recipientsText, m_properties.subject, MessageScannerText(1003), name,
                   std::to_string(size), action, id, MessageScannerText(1013));
    });
  }
  AddResult(name, MessageScannerText(1013), action, static_cast<uint32_t>(size), detail, kFindingSuspicious);
  part.Remove();
  changed = true;
}

void NVMessageScanner::ScanPartItem(WalkPart& part, const mime::CMfcString& content, int itemKind,
                                    const std::string& name, bool compound, bool& changed, int depth, int level) {
  NVPartScanner item(itemKind, name, &m_properties, m_settings, m_stop, &content, part, compound);
  if (part.GoesInLineForm()) item.SendLineForm();
  // Whether a block of the part's text changed it (or removed it).
  bool blocksChanged = false;
  if (itemKind == kItemMessageBody) {
    // A text with uuencoded, xxencoded or BinHex blocks is walked as its
    // pieces: the text between the blocks as bodies, each block as a file.
    std::vector<WalkPart> segments = ListEncodedSegments(part);
    if (segments.empty()) {
      processBody(item);
    } else {
      ScanSegments(segments, part, false, blocksChanged, depth, level);
    }
  } else {
    processAttachment(item, depth, level);
    // A text file kept whole still has its blocks scanned as files.
    if (!item.m_changedFlag && !m_retryLater) {
      std::vector<WalkPart> segments = ListEncodedSegments(part);
      if (!segments.empty()) ScanSegments(segments, part, true, blocksChanged, depth, level);
    }
  }
  changed = changed || item.m_changedFlag || blocksChanged;
  if (!item.m_changedFlag && !blocksChanged && !m_retryLater)
    ScanOtherDecodings(part, itemKind, name, compound, depth, level, changed);
}

void NVMessageScanner::ScanSegments(std::vector<WalkPart>& segments, const WalkPart& text, bool blocksOnly,
                                    bool& changed, int depth, int level) {
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "processSegments Depth:%u/%u, %u segments\n",
          static_cast<unsigned>(depth), static_cast<unsigned>(level), static_cast<unsigned>(segments.size()));
  mime::CMfcBody* body = segments.front().body;
  if (blocksOnly) {
    std::erase_if(segments, [](WalkPart& s) {
      bool compound = false;
      return !s.IsAttachment(&compound);
    });
  }
  const std::shared_ptr<WalkPart> owner = segments.empty() ? nullptr : segments.front().owner;
  WalkParts(segments, false, changed, depth, level);
  if (m_retryLater || (owner && owner->gone)) return;
  // Blocks past the part budget stayed plain text.
  CheckUnwalked(text.place == PartPlace::kIndexed ? text.message : text.entity, body);
}

void NVMessageScanner::CheckUnwalked(mime::CMfcEntity* entity, mime::CMfcBody* segments) {
  mime::MfcUnwalked rest;
  if (segments == nullptr || segments == entity->Body()) {
    rest = mime::UnwalkedRest(*entity);
  } else if (segments->Unwalked() != nullptr) {
    rest.defects = segments->Defects() & (mime::kDefectPartLimit | mime::kDefectNestingLimit);
  }
  if (rest.defects == 0) return;
  // The scan server sees only the objects the walk sends: what no part
  // reaches can only be kept back with the mail.
  NVTRACE(kMessageScannerModule, TRACE_WARNING, 1, "A parse limit (0x%X) left part of the mail unwalked\n",
          static_cast<unsigned>(rest.defects));
  StopUnwalkable();
}

void NVMessageScanner::processBody(NVItemScanner& item) {
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "processBody()\n");
  if (m_settings->virusScan) HandleThreat(item);
}

void NVMessageScanner::processAttachment(NVItemScanner& item, int depth, int level) {
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "processAttachment()\n");
  if (ProcessVirusInfo(item)) return;
  const std::string& name = item.m_item.objectName;
  if (MatchesExtension(name, "EML") || HasTnefSignature(item.GetInputContent())) {
    if (ProcessNestedMessage(item, depth + 1, level + 1)) {
      NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Attachment was successfully processed as message\n");
      return;
    }
  }
  const auto& filter = m_settings->AttachFilteringSettings;
  if (item.m_item.kind != kItemOleObject && attachmentShouldBeStipped(item)) {
    std::string realType;
    if (item.m_realTypeDone && !item.m_realTypeFailed) {
      const typerec::FTR_RESULT& r = item.m_realType;
      if (r.name[0] != '\0') realType += std::string("; Real type: ") + r.name;
      if (r.description[0] != '\0') realType += std::string("; description: ") + r.description;
      if (r.extensions[0] != '\0') realType += std::string("; extensions: ") + r.extensions;
      for (char& c : realType) {
        if (c == '\n') c = ';';
      }
    }
    if (m_settings->actionOnDisallowedAttachments == 2) m_stop = true;
    const std::string reasonText =
        "Attachment '" + name + "' matches '" + filter.AttachmentsToStrip.name() + "' stripping condition" + realType;
    item.m_item.resultText = MessageScannerText(1011);
    item.m_item.actionText += MessageScannerText(m_stop ? 1009 : 1006);
    const std::string comparable(ComparableFileName(name));
    const bool quarantine =
        m_settings->quarantineStrippedAttachments && !filter.QuarantineExclusions.Matches(comparable);
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "'%s', quarantine:'%d', stop:'%d'\n", reasonText.c_str(), quarantine,
            m_stop);
    ++m_summary->disallowedCount;
    quarantineMessage(reason::kDisallowedAttachment, reasonText, quarantine);
    if (!filter.NotificationExclusions.Matches(comparable)) {
      AddResult(name, item.m_item.resultText, item.m_item.actionText, item.m_item.size, DetailText(),
                kFindingSuspicious);
    }
    if (m_settings->stripAttachmentsAdminNotification > 0) {
      const auto severity = static_cast<uint32_t>(m_settings->stripAttachmentsAdminNotification);
      ReportWithId([this, severity, name, sizeText = item.m_item.sizeText, actionText = item.m_item.actionText,
                    reasonText](const std::string& id) {
        report_event(alerts::kObjectRemoved.withSeverity(severity), m_properties.sender, m_properties.recipientsText,
                     m_properties.subject, MessageScannerText(1003), name, sizeText, actionText, id, reasonText);
      });
    }
    item.MarkRemoved();
    return;
  }
  if ((item.m_item.kind == kItemOleObject && m_settings->virusScan) || attachmentShouldBeScanned(item)) {
    HandleThreat(item);
  }
}

bool NVMessageScanner::ProcessVirusInfo(NVItemScanner& item) {
  VirusInfoRecord record;
  int kind = 0;
  if (!IsItVirusInfoFile(item, m_replacementName, record, kind) || !record.valid) return false;
  const DirectionSettings& s = *m_settings;
  bool quarantine = false;
  bool warned = true;
  int warningType = kFindingSuspicious;
  if (kind == reason::kInfection) {
    quarantine = s.virusScanQuarantineInfected && !s.VirusScanning.QuarantineExclusions.Matches(record.message);
    if (s.virusScanActionOnInfection == 2) m_stop = true;
    warned = !s.VirusScanning.NotificationExclusions.Matches(record.message);
    warningType = kFindingInfection;
    item.m_infected = true;
  } else if (kind == reason::kGrayware) {
    quarantine = s.quarantineGrayware && !s.GraywareProcessing.QuarantineExclusions.Matches(record.message);
    if (s.actionOnGrayware == 2) m_stop = true;
    warned = !s.GraywareProcessing.NotificationExclusions.Matches(record.message);
    warningType = kFindingGrayware;
  } else {
    warned =
        !s.AttachFilteringSettings.NotificationExclusions.Matches(std::string(ComparableFileName(record.fileName)));
  }
  ScanItem& o = item.m_item;
  o.objectName = record.fileName;
  o.resultText = record.message;
  o.reasonText = "'" + record.message + "' threat was found and removed by Norvane Storage Protection Agent";
  o.actionText += MessageScannerText(m_stop ? 1009 : 1006);
  o.sizeText = record.fileSize;
  o.size = static_cast<uint32_t>(std::strtoull(record.fileSize.c_str(), nullptr, 10));
  quarantineMessage(kind, o.reasonText, quarantine);
  if (warned) {
    const bool ownId = !record.quarantineId.empty() && record.quarantineId[0] >= '0' && record.quarantineId[0] <= '9';
    AddResult(o.objectName, o.reasonText, o.actionText, o.size, DetailText(), warningType,
              ownId ? &record.quarantineId : nullptr);
  }
  // The finding was reported when it was made: no alert now.
  item.MarkRemoved();
  return true;
}

bool NVMessageScanner::ProcessNestedMessage(NVItemScanner& item, int depth, int level, bool declared) {
  const int savedCodePage = m_codePage;
  bool result = false;
  Guarded([&] {
    const mime::CMfcString* input = item.GetInputContent();
    if (input == nullptr || (!declared && !mime::IsMessage(*input))) return;
    if (item.m_item.size <= kSmallestNestedMessage) {
      NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Part size %d <= %d, assume it is not a nested message\n",
              static_cast<int>(item.m_item.size), static_cast<int>(kSmallestNestedMessage));
      return;
    }
    if (!MayEnter(depth, level)) return;
    // The parts of everything the mail carries count against its one budget.
    mime::MessageHolder nested(mime::NewNestedMessage(*input, m_message));
    if (nested.Get() == nullptr) {
      NVTRACE(kMessageScannerModule, TRACE_ERROR, 1, "NewMessage(obj) Failed\n");
      return;
    }
    m_codePage = mime::GetMessageCodepage(nested.Get(), -1);
    bool nestedChanged = false;
    ScanParts(nested.Get(), nestedChanged, depth, level);
    m_codePage = savedCodePage;
    if (nestedChanged && !m_retryLater) {
      *item.GetOutputContent() = nested.Get()->AsString();
      item.MarkReplaced();
    }
    result = true;
  });
  m_codePage = savedCodePage;
  return result;
}

bool NVMessageScanner::MayEnter(int depth, int level) {
  if (!MaxNestedLevelExceeded(depth, level)) return true;
  if (m_stop) return false;
  // The action let the mail go on: it is walked on, up to the hard caps.
  if (depth > 1 && !m_properties.tnefCorrelator.empty()) --depth;
  if (depth <= kMaxNestingDepth && level <= kMaxCompoundLevel) return true;
  StopUnwalkable();
  return false;
}

bool NVMessageScanner::MaxNestedLevelExceeded(int depth, int level) {
  int limit = m_settings->maxMailNestedLevel;
  // A limit of 0 (no limit) or above the cap is the cap.
  if (limit <= 0 || limit > kMaxNestingDepth) limit = kMaxNestingDepth;
  if (depth > 1 && !m_properties.tnefCorrelator.empty()) --depth;  // the TNEF wrapper does not count
  const bool exceeded = depth > limit || level > 3 * limit;
  if (!exceeded) return false;
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "'Max Nested Level Exceeded'\n");
  ReportStructureLimit();
  return true;
}

// A part the walk cannot reach (past the hard caps or a parse limit): a
// mail that would go on without it being scanned is stopped and kept in the
// quarantine instead, whatever the nesting action says.
void NVMessageScanner::StopUnwalkable() {
  ReportStructureLimit();
  if (m_stop) return;
  NVTRACE(kMessageScannerModule, TRACE_WARNING, 1, "Part of the mail cannot be walked: it is stopped\n");
  m_stop = true;
  StructureStopped(true, true);
}

// Nesting past the limit, or a structure past a parse limit: once per mail,
// the Security settings' action (stop, and quarantine), alert and result.
void NVMessageScanner::ReportStructureLimit() {
  if (m_nestingReported) return;
  m_nestingReported = true;
  const bool wasStopped = m_stop;
  if (m_settings->actionOnMailsExceededNestLevels == 1) m_stop = true;
  m_summary->suspiciousFound = true;
  m_summary->nestingExceeded = true;
  if (m_stop) StructureStopped(m_settings->quarantineProblematicMails, !wasStopped);
}

// The quarantine, alert (when asked) and result of a mail stopped for its
// structure: too deeply nested (text 1016), or malformed (text 1017).
void NVMessageScanner::StructureStopped(bool quarantine, bool alert, uint32_t reasonText) {
  quarantineMessage(reason::kSuspicious, MessageScannerText(reasonText), quarantine);
  if (alert && m_settings->problematicMailAdminNotification > 0) {
    const auto severity = static_cast<uint32_t>(m_settings->problematicMailAdminNotification);
    ReportWithId([this, severity, reasonText](const std::string& id) {
      report_event(alerts::kProblematicMail.withSeverity(severity), m_properties.sender, m_properties.recipientsText,
                   m_properties.subject, MessageScannerText(reasonText), id);
    });
  }
  AddResult(MessageScannerText(1014), MessageScannerText(reasonText), MessageScannerText(1009), m_contentSize,
            directory::GetHostName(), kFindingStructure);
}

void NVMessageScanner::HandleThreat(NVItemScanner& item) {
  int v = verdict::kClean;
  if (!ScanForThreat(item, v)) return;
  const ThreatOutcome t = WeighThreat(item, v);
  ReportThreat(item, v, t);
}

bool NVMessageScanner::ScanForThreat(NVItemScanner& item, int& v) {
  const mime::CMfcString* input = item.GetInputContent();
  const uint32_t size = input != nullptr ? input->length() : 0;
  if (size <= kSmallestScannedObject) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Do not need to scan too small object (%d bytes)\n",
            static_cast<int>(size));
    return false;
  }
  bool retryLater = false;
  v = item.ScanObjectWithRescan(m_stopEvent, true, m_route, retryLater);
  for (const NVItemScanner::QuarantineWish& wish : item.m_wantQuarantine)
    quarantineMessage(wish.reason, wish.details, true);
  item.m_wantQuarantine.clear();
  if (retryLater) {
    m_retryLater = true;
    return false;
  }
  return v != verdict::kClean;
}

NVMessageScanner::ThreatOutcome NVMessageScanner::WeighThreat(NVItemScanner& item, int v) {
  ScanItem& o = item.m_item;
  const DirectionSettings& s = *m_settings;
  ThreatOutcome t;
  t.stop = m_stop;
  t.remove = item.m_infected;
  t.kind = reason::kInfection;
  t.infectedLike =
      v == verdict::kInfected || v == verdict::kDisinfected || v == verdict::kReplaced || v == verdict::kGrayware;
  if (item.m_infected && s.virusScanActionOnInfection == 2) t.stop = true;
  o.reasonText = o.resultText;
  const auto apply = [&t](int32_t action) {
    if (action > 1) t.stop = true;
    if (action > 0) t.remove = true;
  };
  switch (v) {
    case verdict::kError:
      t.kind = reason::kScanFailure;
      m_summary->suspiciousFound = true;
      t.stop = t.remove = t.quarantine = true;
      break;
    case verdict::kGrayware:
      t.kind = reason::kGrayware;
      m_summary->graywareFound = true;
      o.resultText = o.resultText.substr(0, o.resultText.find(' '));
      t.passThrough = s.actionOnGrayware == 0;
      if (s.GraywareProcessing.Exclusions.Matches(o.resultText)) {
        NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "This Greyware is in 'GraywareExclude' list\n");
        t.passThrough = true;
      }
      if (!t.passThrough) {
        apply(s.actionOnGrayware);
      } else {
        NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "This Greyware is to be passed through\n");
      }
      break;
    case verdict::kSuspicious: {
      t.kind = reason::kSuspicious;
      const bool remembered = m_summary->suspiciousFound;
      m_summary->suspiciousFound = true;
      if (nvavsd::suspicion::IsPasswordProtectedArchive(o.resultText)) {
        apply(s.actionOnPwdProtectedArchives);
        t.archive = true;
      } else if (nvavsd::suspicion::IsExceededNestingLevel(o.resultText)) {
        apply(s.actionOnArchivesExceededNestLevels);
        t.archive = true;
      } else if (nvavsd::suspicion::IsDisallowedFileInArchive(o.resultText)) {
        t.kind = reason::kDisallowedAttachment;
        apply(s.actionOnDisallowedFilesInsideArchives);
        t.archive = true;
        m_summary->suspiciousFound = remembered;
        ++m_summary->disallowedCount;
      } else {
        t.remove = t.quarantine = true;
      }
      if (t.remove && s.quarantineDroppedArchives) t.quarantine = true;
      if (!t.remove) t.passThrough = true;
      break;
    }
    default: break;
  }
  // A cleaned object that came back empty is removed, as an infected one.
  if ((v == verdict::kDisinfected || v == verdict::kReplaced) && item.GetOutputContent()->length() == 0) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Nothing came back for the cleaned object: it is removed\n");
    t.remove = true;
  }
  m_stop = t.stop;
  o.actionText += MessageScannerText(t.stop ? 1009 : t.remove ? 1006 : t.infectedLike ? 1007 : 1001);
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1, "Threat:'%s', quarantine:'%d', stop:'%d'\n", o.resultText.c_str(),
          t.quarantine, t.stop);
  if (t.kind != reason::kInfection && t.kind != reason::kGrayware && !t.passThrough) {
    quarantineMessage(t.kind, o.reasonText, t.quarantine);
  }
  return t;
}

void NVMessageScanner::ReportThreat(NVItemScanner& item, int v, const ThreatOutcome& t) {
  ScanItem& o = item.m_item;
  const DirectionSettings& s = *m_settings;
  int warningType = kFindingSuspicious;
  int32_t severity = 0;
  bool suppressed = false;
  if (t.kind == reason::kInfection) {
    warningType = kFindingInfection;
    severity = s.virusScanAdminNotification;
    m_summary->infectionFound = true;
    m_summary->firstThreat = o.resultText;
    suppressed = s.VirusScanning.NotificationExclusions.Matches(o.resultText);
  } else if (t.kind == reason::kGrayware) {
    warningType = kFindingGrayware;
    severity = s.graywareScanAdminNotification;
    suppressed = s.GraywareProcessing.NotificationExclusions.Matches(o.resultText);
  } else {
    severity = t.kind == reason::kDisallowedAttachment ? s.stripAttachmentsAdminNotification
               : t.archive                             ? s.problematicArchiveAdminNotification
                                                       : s.problematicMailAdminNotification;
    suppressed =
        s.AttachFilteringSettings.NotificationExclusions.Matches(std::string(ComparableFileName(o.objectName)));
  }
  if (severity > 0) {
    const uint32_t sev = static_cast<uint32_t>(severity);
    ReportWithId([this, sev, infectedLike = t.infectedLike, error = v == verdict::kError, remove = t.remove,
                  objectName = o.objectName, sizeText = o.sizeText, resultText = o.resultText,
                  actionText = o.actionText](const std::string& id) {
      const auto& p = m_properties;
      if (infectedLike) {
        report_event(alerts::kObjectInfected.withSeverity(sev), p.sender, p.recipientsText, p.subject,
                     MessageScannerText(1003), objectName, sizeText, resultText, actionText, id);
      } else if (error) {
        report_event(scanclient::kAlertObjectScanFailed.withSeverity(sev), p.sender, p.recipientsText, p.subject,
                     MessageScannerText(1003), objectName, sizeText, actionText, id, resultText);
      } else if (remove) {
        report_event(alerts::kObjectRemoved.withSeverity(sev), p.sender, p.recipientsText, p.subject,
                     MessageScannerText(1003), objectName, sizeText, actionText, id, resultText);
      } else {
        report_event(alerts::kObjectFinding.withSeverity(sev), p.sender, p.recipientsText, p.subject,
                     MessageScannerText(1003), objectName, sizeText, resultText, actionText, id);
      }
    });
  }
  if (t.passThrough) return;
  if (!suppressed) AddResult(o.objectName, o.resultText, o.actionText, o.size, DetailText(), warningType);
  if (t.remove) {
    item.MarkRemoved();
  } else if (v == verdict::kDisinfected || v == verdict::kReplaced) {
    item.MarkReplaced();
  }
}

namespace {

// One rule's part of the attachment decisions: the scan client's decision
// over the rule's list pair, the item's real type recognised on demand.
bool DecideByNameAndType(NVItemScanner& item, bool strip, bool enabled, const CMatchlistEntry& include,
                         const CMatchlistEntry& exclude, bool fileTypeRecognition) {
  const std::string& name = item.m_item.objectName;
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1,
          strip ? "attachmentShouldBeStipped()\n" : "attachmentShouldBeScanned()\n");
  bool answer = false;
  if (!enabled) {
    NVTRACE(kMessageScannerModule, TRACE_INFO, 1,
            strip ? "Attachment stripping is switched OFF\n" : "Attachment scanning is switched OFF\n");
  } else {
    using scanclient::AttachmentRule;
    // A scanning rule whose list names no defined file list (a fresh
    // installation has none) scans every attachment.
    const CMatchlistEntry& included = strip ? include : scanclient::ScanListOrEveryFile(include);
    answer = scanclient::AttachmentRuleApplies(
        strip ? AttachmentRule::kStrip : AttachmentRule::kScan, name, included, exclude, fileTypeRecognition, [&item] {
          const typerec::FTR_RESULT* type = item.GetRealType();
          return scanclient::RecognitionOf(item.m_realTypeStatus, type ? type->extensions : nullptr);
        });
  }
  NVTRACE(kMessageScannerModule, TRACE_INFO, 1,
          strip ? "%d <- attachmentShouldBeStipped('%s')\n" : "%d <- attachmentShouldBeScanned('%s')\n", answer,
          name.c_str());
  return answer;
}

}  // namespace

bool NVMessageScanner::attachmentShouldBeStipped(NVItemScanner& item) {
  const auto& f = m_settings->AttachFilteringSettings;
  return DecideByNameAndType(item, true, m_settings->stripAttachments, f.AttachmentsToStrip, f.Exclusions,
                             m_settings->useFileTypeRecognition);
}

bool NVMessageScanner::attachmentShouldBeScanned(NVItemScanner& item) {
  const auto& v = m_settings->VirusScanning;
  return DecideByNameAndType(item, false, m_settings->virusScan, v.AttachmentsToScan, v.Exclusions,
                             m_settings->useFileTypeRecognition);
}

NVMessageScanner* CreateMessageScanner(mime::CMfcMessage* message, int direction,
                                       const MessageScanSettings* scanSettings, MessageScanSummary* summary,
                                       HANDLE stopEvent, MailMsgInfo* messageInfo,
                                       IMsgQuarantWrapInterface* quarantineWrapper) {
  NVMessageScanner* scanner = nullptr;
  Guarded([&] {
    scanner =
        new NVMessageScanner(message, direction, scanSettings, summary, stopEvent, messageInfo, quarantineWrapper);
  });
  return scanner;
}

int RunMessageScanner(NVMessageScanner* scanner, bool& changed) {
  changed = false;
  return scanner != nullptr ? scanner->scan(changed) : kScanDeliver;
}

void DestroyMessageScanner(NVMessageScanner* scanner) {
  Guarded([&] { delete scanner; });
}

}  // namespace velmoran::smtpsink
