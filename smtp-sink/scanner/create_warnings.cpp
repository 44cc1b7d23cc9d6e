// Sender and recipient warnings of NVMessageScanner: the templates of the
// category that caused the results, filled with the mail's data, sent to
// the sender as a notification mail or put into the mail itself, and the
// mail turned into (or, when stopped, replaced by) a warning message for its
// recipients.
#include <memory>
#include <string>

#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "lib/templates/warning_message.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/warning_message.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kCreateWarningsModule = kTraceModule;
// What a failed notification mail answers without a wrapper or an address.
constexpr HRESULT kNoNotification = E_INVALIDARG;

// The warning builder's kind of a scan result: kinds 5 and 6 (and any
// other) are suspicious content there.
uint32_t WarningKind(int32_t kind) {
  switch (kind) {
    case kFindingInfection:
    case kFindingDisallowed:
    case kFindingGrayware: return static_cast<uint32_t>(kind);
    default: return kFindingSuspicious;
  }
}

void AddWarningInfo(const scanclient::ScanResult& result, void* context, void*) {
  auto info = std::make_unique<WarningMessageInfo>();
  info->set(result.m_objectName.c_str(), result.m_threatName.c_str(), result.m_actionText.c_str(),
            result.m_quarantineId.c_str(), result.m_size, result.m_detailText.c_str(), WarningKind(result.m_kind));
  static_cast<WarningMessageInfoList*>(context)->add(std::move(info));
}

// The subject and body templates of an active template; empty otherwise.
struct Template {
  std::string subject;
  std::string body;
};
Template Of(const CTemplateEntry* entry) {
  if (entry == nullptr || !entry->m_active) return {};
  return {entry->m_subject, entry->m_body};
}

}  // namespace

mime::CMfcMessage* NVMessageScanner::TakeReplacement() { return m_replacement.Release(); }

void NVMessageScanner::ReplaceMessage(mime::CMfcMessage* warning, bool& changed) {
  changed = true;
  m_replacement.Reset(warning);
  m_message = warning;
  m_stop = false;
}

mime::CMfcMessage* NVMessageScanner::BuildWarning(bool forSender, const std::string& subject,
                                                  const std::string& body) {
  // A stopped mail is not carried, so its TNEF body does not matter.
  int tnefPart = -1;
  if (!m_stop) tnefPart = FindWinmailDatPart(m_message);
  if (forSender) {
    NVTRACE(kCreateWarningsModule, TRACE_INFO, 1, "try to add sender warning to the message. isTnef:%d\n",
            tnefPart >= 0);
  } else {
    NVTRACE(kCreateWarningsModule, TRACE_INFO, 1, "try to add recipients warning to the message. isTnef:%d\n",
            tnefPart >= 0);
  }
  WarningSpec spec;
  spec.from = m_warningSender;
  spec.subject = subject;
  spec.body = body;
  spec.warned = m_stop ? nullptr : m_message;
  if (tnefPart < 0) return CreateMimeWarn(std::move(spec));
  spec.warned = m_message;
  spec.tnefPart = tnefPart;
  return CreateTnefWarn(std::move(spec));
}

void NVMessageScanner::createWarnings(bool reprocess, bool& changed) {
  const uint32_t results = static_cast<uint32_t>(m_results.Size());
  const uint32_t infections = m_results.Infections();
  const uint32_t grayware = m_results.Grayware();
  NVTRACE(kCreateWarningsModule, TRACE_INFO, 1, "createWarnings(results:%u, viruses:%u, grayware:%u)\n", results,
          infections, grayware);
  if (results == 0) return;

  const CTemplateEntry* senderEntry = nullptr;
  const CTemplateEntry* recipientEntry = nullptr;
  if (infections > 0) {
    senderEntry = &m_settings->VirusScanning.NotificationToSender;
    recipientEntry = &m_settings->VirusScanning.NotificationToRecipient;
  } else if (grayware > 0) {
    senderEntry = &m_settings->GraywareProcessing.NotificationToSender;
    recipientEntry = &m_settings->GraywareProcessing.NotificationToRecipient;
  } else if (m_results.HasKind6()) {
    senderEntry = &m_settings->ContentFilteringSettings.NotificationToSender;
    recipientEntry = &m_settings->ContentFilteringSettings.NotificationToRecipient;
  } else if (m_results.HasKind5()) {
    // Mail nested too deeply warns only the sender of mail going out.
    if (m_properties.direction != kInbound) senderEntry = &m_settings->Security.ProblematicMailSenderTemplate;
  } else {
    senderEntry = &m_settings->AttachFilteringSettings.NotificationToSender;
    recipientEntry = &m_settings->AttachFilteringSettings.NotificationToRecipient;
  }
  Template toSender = Of(senderEntry);
  Template toRecipients = Of(recipientEntry);

  const bool warnSender = !reprocess && !toSender.body.empty();
  const bool warnRecipients = (!reprocess || !m_stop) && !toRecipients.body.empty();
  NVTRACE(kCreateWarningsModule, TRACE_INFO, 1, "bWarnSender:%d, bWarnRecipient:%d\n", warnSender, warnRecipients);
  if (!warnSender && !warnRecipients) return;

  const uint32_t outbound = m_properties.direction == kOutbound ? 1 : 0;
  const std::string sender = m_properties.sender;
  const std::string recipients = m_properties.recipientsText;
  const std::string subject = m_properties.subject;
  WarningMessageInfoList list;
  m_results.ForEach(AddWarningInfo, &list, nullptr);
  auto fill = [&](std::string& text) {
    MakeWarningMessage(text, list, outbound, sender.c_str(), recipients.c_str(), subject.c_str());
  };

  if (warnSender) {
    fill(toSender.subject);
    fill(toSender.body);
    const bool senderOk = !sender.empty() && plat::AsciiLower(sender) != plat::AsciiLower(NvLocalisedText(1004)) &&
                          sender.find('@') != std::string::npos;
    const MailMsgInfo* info = m_properties.messageInfo;
    const bool senderIsRecipient = senderOk && info != nullptr && info->recipients.size() == 1 &&
                                   plat::AsciiLower(info->recipients[0].Ansi()) == plat::AsciiLower(info->sender.Ansi());
    NVTRACE(kCreateWarningsModule, TRACE_INFO, 1,
            "try to send warning to message originator, bSenderAddressIsOk:%d, bSenderIsRecipient:%d\n", senderOk,
            senderIsRecipient);
    if (senderIsRecipient) {
      if (mime::CMfcMessage* warning = BuildWarning(true, toSender.subject, toSender.body)) {
        ReplaceMessage(warning, changed);
        return;
      }
    }
    HRESULT hr = kNoNotification;
    if (m_quarantineWrapper != nullptr && senderOk) {
      hr = m_quarantineWrapper->sendMessage(m_warningSender.c_str(), sender.c_str(), toSender.subject.c_str(),
                                            toSender.body.c_str());
    }
    NVTRACE(kCreateWarningsModule, TRACE_INFO, 1, "sendWarningMessage(bSenderAddressIsOk:%d) Result : 0x%08X\n",
            senderOk, static_cast<unsigned>(hr));
  }

  if (warnRecipients) {
    fill(toRecipients.subject);
    fill(toRecipients.body);
    if (mime::CMfcMessage* warning = BuildWarning(false, toRecipients.subject, toRecipients.body)) {
      ReplaceMessage(warning, changed);
    }
  }
}

}  // namespace velmoran::smtpsink
