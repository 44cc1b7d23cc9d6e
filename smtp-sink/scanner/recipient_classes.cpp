// Recipient classes and trusted recipients: the message scanner's first
// step (ApplyTrustedRecipients), the classes of sender and recipients, the
// spam action of a level, and each class's copy with its header fields at
// the end of the scan.
#include <algorithm>
#include <cstdlib>

#include "foundation/trace/trace.h"
#include "mime/headers.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/scanner/header_safe.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/spam_control.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kRecipientClassesModule = kTraceModule;

int Classify(const std::string& address, const DirectionSettings* settings, const CMatchlistEntry& safeList,
             const CMatchlistEntry& blockList) {
  if (settings == nullptr || !settings->spamFiltering || address.empty()) return kClassOther;
  if (safeList.Matches(address)) return kClassSafe;
  if (blockList.Matches(address)) return kClassBlocked;
  return kClassOther;
}

// The recipients of `message` at `indexes`.
SmtpAddressVector Pick(const SmtpAddressVector& recipients, const std::vector<size_t>& indexes) {
  SmtpAddressVector out;
  for (const size_t i : indexes)
    if (i < recipients.size()) out.push_back(recipients[i]);
  return out;
}

}  // namespace

int ClassifySender(const std::string& sender, const DirectionSettings* settings) {
  if (settings == nullptr) return kClassOther;
  const auto& s = settings->SpamControlSettings;
  return Classify(sender, settings, s.SafeSenders, s.BlockedSenders);
}

int ClassifyRecipient(const std::string& recipient, const DirectionSettings* settings) {
  if (settings == nullptr) return kClassOther;
  const auto& s = settings->SpamControlSettings;
  return Classify(recipient, settings, s.SafeRecipients, s.BlockedRecipients);
}

int GetSpamAction(int level, const DirectionSettings* settings) {
  if (settings == nullptr) return kSpamActionDeliver;
  const auto& s = settings->SpamControlSettings;
  if (!settings->spamFiltering || level < settings->spamFilteringLevel || s.ActionOnSpamMessageTable.empty())
    return kSpamActionDeliver;
  for (int n = level; n >= 0; --n) {
    const auto row = std::find_if(s.ActionOnSpamMessageTable.begin(), s.ActionOnSpamMessageTable.end(),
                                  [n](const SpamActionRow& r) { return r.SpamConfidenceLevel == n; });
    if (row == s.ActionOnSpamMessageTable.end()) continue;
    const int action = row->ActionOnSpam;
    return action == kSpamActionQuarantine || action == kSpamActionForward || action == kSpamActionRemove
               ? action
               : kSpamActionDeliver;
  }
  return kSpamActionDeliver;
}

void SetHeaderField(mime::CMfcMessage* message, const char* name, const std::string& value) {
  if (message == nullptr || name == nullptr || *name == '\0') return;
  Guarded([&] {
    mime::SetFieldBodyText(message->Headers(), name,
                           mime::CMfcString(value.data(), static_cast<uint32_t>(value.size())));
  });
}

void RecipientClasses::Reset() { *this = RecipientClasses(); }

bool RecipientClasses::SpamControlOn() const { return settings != nullptr && settings->spamFiltering; }

mime::CMfcMessage* RecipientClasses::Message() const {
  return properties != nullptr && properties->scanner != nullptr ? properties->scanner->GetMimeMessage() : nullptr;
}

void RecipientClasses::ClassifyRecipients(const DirectionSettings* s, NVMsgProperties* p) {
  Reset();
  settings = s;
  properties = p;
  blockedAction = GetSpamAction(kBlockedSpamLevel, settings);
  if (properties == nullptr) {
    NVTRACE(kRecipientClassesModule, TRACE_ERROR, 1, "NVMsgProperties ptr. is NULL\n");
    return;
  }
  untaggedSubject = properties->subject;
  senderClass = ClassifySender(properties->sender, settings);
  if (senderClass == kClassSafe) {
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "Sender is in SafeSenders list\n");
    return;
  }
  if (properties->messageInfo != nullptr) {
    const SmtpAddressVector& recipients = properties->messageInfo->recipients;
    for (size_t i = 0; i < recipients.size(); ++i) {
      int c = ClassifyRecipient(recipients[i].Ansi(), settings);
      if (c != kClassSafe && (c == kClassBlocked || senderClass == kClassBlocked)) c = kClassBlocked;
      if (c == kClassBlocked) blocked.push_back(i);
      if (c == kClassSafe) safe.push_back(i);
    }
  }
  NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "safe_rcpts:%u, blocked_rcpts:%u, other_rcpts:%u\n",
          static_cast<unsigned>(safe.size()), static_cast<unsigned>(blocked.size()),
          static_cast<unsigned>(std::max(GetOtherCount(), 0)));
}

int RecipientClasses::GetTotalCount() const {
  if (properties == nullptr || properties->messageInfo == nullptr) return 0;
  return static_cast<int>(properties->messageInfo->recipients.size());
}

int RecipientClasses::GetOtherCount() const {
  const int total = GetTotalCount();
  if (total <= 0) return total;
  const int safeCount = senderClass == kClassSafe ? total : static_cast<int>(safe.size());
  return total - safeCount - static_cast<int>(blocked.size());
}

bool RecipientClasses::AllRecipientsSafe() const {
  if (senderClass == kClassSafe) return true;
  const int total = GetTotalCount();
  return total > 0 && static_cast<int>(safe.size()) == total;
}

bool RecipientClasses::SpamProcessingApplies() const {
  if (!SpamControlOn() || senderClass == kClassSafe) return false;
  if (senderClass == kClassBlocked || !blocked.empty()) return true;
  return otherIsSpam;
}

bool RecipientClasses::SpamBlocksDelivery() const {
  return SpamProcessingApplies() && ((GetOtherCount() > 0 && otherAction == kSpamActionQuarantine) ||
                                     (!blocked.empty() && blockedAction == kSpamActionQuarantine));
}

void RecipientClasses::SetSpamHeaders(bool isSpam, int level, const std::string& text) {
  Guarded([&] {
    mime::CMfcMessage* message = Message();
    if (message == nullptr || settings == nullptr) return;
    SetHeaderField(message, kSclField, std::to_string(level));
    if (settings->addXHeaderSpamFlag) SetHeaderField(message, "X-Spam-Flag", isSpam ? "YES" : "NO");
    if (settings->addXHeaderSpamSummary) {
      const mime::CMfcString status = HeaderSafe((isSpam ? "YES, " : "NO, ") + text);
      SetHeaderField(message, "X-Spam-Status", std::string(status.data(), status.length()));
    }
    const std::string& tag = settings->textToSpamMessageSubject;
    std::string subject;
    if (isSpam && settings->modifySpamMessageSubject && !tag.empty()) {
      if (untaggedSubject.compare(0, tag.size(), tag) == 0) return;
      subjectTagged = true;
      subject = tag + untaggedSubject;
    } else if (subjectTagged) {
      subject = untaggedSubject;
    } else {
      return;
    }
    const mime::CMfcString written = HeaderSafe(subject);
    SetHeaderField(message, "Subject", std::string(written.data(), written.length()));
  });
}

int RecipientClasses::ProcessRecipientClasses(bool& changed) {
  if (!SpamControlOn() || properties == nullptr || properties->scanner == nullptr ||
      properties->messageInfo == nullptr) {
    return kScanDeliver;
  }
  MailMsgInfo& info = *properties->messageInfo;
  mime::CMfcMessage* message = Message();
  changed = true;
  if (info.mailMsg != nullptr) PutProductDWORD(info.mailMsg, kPropPassMark, kPassMarkValue);
  const int total = GetTotalCount();
  const std::string& forwardTo = settings->forwardSpamToEmailAddress;

  const int safeCount = senderClass == kClassSafe ? total : static_cast<int>(safe.size());
  if (safeCount > 0 || AllRecipientsSafe()) {
    SetSpamHeaders(false, 0, senderClass == kClassSafe ? "Safe Sender" : "Safe/White Recipient");
    if (AllRecipientsSafe()) {
      NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "all recipients are 'SAFE'\n");
      return kScanDeliver;
    }
    info.WriteBack(message);
    info.ForkFor(Pick(info.recipients, safe));
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "%d 'SAFE' recipients processed\n", safeCount);
  }

  const bool allBlocked = total > 0 && static_cast<int>(blocked.size()) == total;
  if (!blocked.empty() || allBlocked) {
    const bool remove = blockedAction == kSpamActionQuarantine || blockedAction == kSpamActionRemove;
    const bool forward = blockedAction == kSpamActionForward && !forwardTo.empty();
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1,
            "%d 'BLOCKED' recipients processing, bRemove:%d, bForward:%d (action:%d)\n",
            static_cast<int>(blocked.size()), remove, forward, blockedAction);
    if (!remove) {
      SetSpamHeaders(true, blockedLevel, senderClass == kClassBlocked ? "Blocked Sender" : "Blocked Recipient");
      info.WriteBack(message);
    }
    if (GetOtherCount() < 1 || allBlocked) {
      NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "There are no 'other' recipients\n");
      if (remove) return kScanStop;
      if (forward) {
        info.SendCopyTo(forwardTo.c_str());
        return kScanStop;
      }
      return kScanDeliver;
    }
    const SmtpAddressVector addresses = Pick(info.recipients, blocked);
    if (remove || forward) {
      info.StopFor(addresses);
      if (forward) info.SendCopyTo(forwardTo.c_str());
    } else {
      info.ForkFor(addresses);
    }
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "%d 'BLOCKED' recipients processed\n",
            static_cast<int>(blocked.size()));
  }

  if (otherLevel < 0 || statusText.empty()) return kScanDeliver;
  const bool remove = otherAction == kSpamActionQuarantine || otherAction == kSpamActionRemove;
  const bool forward = otherAction == kSpamActionForward && !forwardTo.empty();
  NVTRACE(kRecipientClassesModule, TRACE_INFO, 1,
          "%d 'OTHER' recipients processing, bRemove:%d, bForward:%d (scl:%d, action:%d)\n", GetOtherCount(), remove,
          forward, otherLevel, otherAction);
  if (remove) return kScanStop;
  SetSpamHeaders(otherIsSpam, otherLevel, statusText);
  if (!forward) return kScanDeliver;
  info.WriteBack(message);
  info.SendCopyTo(forwardTo.c_str());
  return kScanStop;
}

bool NVMessageScanner::ApplyTrustedRecipients() {
  MailMsgInfo* info = m_properties.messageInfo;
  if (info == nullptr) return false;
  const auto reportReprocessed = [&] {
    if (!m_properties.reprocess || !IsValidQuarantineId(m_quarantineId) || m_quarantineWrapper == nullptr) return;
    m_quarantineWrapper->notifyVLT(std::strtoull(m_quarantineId.c_str(), nullptr, 10), true, 0, "");
  };
  // Anyone can write an envelope sender: only mail from the organisation's
  // own clients takes the trusted-sender shortcut.
  if (m_properties.clientInternal && m_settings->MailTrustedSenders.m_active && !info->sender.Empty() &&
      m_settings->MailTrustedSenders.Matches(info->sender.Ansi())) {
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "Sender is trusted\n");
    reportReprocessed();
    return true;
  }
  const CMatchlistEntry& list = m_settings->MailTrustedRecipients;
  SmtpAddressVector& recipients = info->recipients;
  if (!list.m_active || recipients.empty()) return false;
  const size_t total = recipients.size();
  SmtpAddressVector trusted;
  size_t n = total;
  for (size_t i = 0; i < n;) {
    if (recipients[i].Empty() || !list.Matches(recipients[i].Ansi())) {
      ++i;
      continue;
    }
    trusted.push_back(recipients[i]);
    if (i != n - 1) recipients[i] = recipients[n - 1];
    --n;
  }
  if (trusted.empty()) return false;
  NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "%u (%u) recipients are trusted\n",
          static_cast<unsigned>(trusted.size()), static_cast<unsigned>(total));
  if (n < recipients.size()) {
    recipients.resize(n);
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "Recipients list was truncated to %d items\n", static_cast<int>(n));
  }
  if (n == 0) {
    NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "All recipients are trusted\n");
    reportReprocessed();
    return true;
  }
  if (info->mailMsg != nullptr) PutProductDWORD(info->mailMsg, kPropPassMark, kPassMarkValue);
  info->ForkFor(trusted);
  NVTRACE(kRecipientClassesModule, TRACE_INFO, 1, "%u (%u) recipients remained for processing\n",
          static_cast<unsigned>(n), static_cast<unsigned>(total));
  return false;
}

}  // namespace velmoran::smtpsink
