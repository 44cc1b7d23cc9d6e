#include "smtp-sink/message/mail_msg_info.h"

#include <cstring>

#include "foundation/text/strings.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/message/submitted_content.h"

namespace velmoran::smtpsink {

using plat::com::ComPtr;

SmtpAddress::SmtpAddress(const char* text) {
  if (!Set(text)) throw "Invalid SMTP address";
}

bool SmtpAddress::Set(const char* text) {
  m_ansi.clear();
  m_wide.clear();
  if (!text || !*text) return false;
  std::u16string wide = NvAnsiToWideAlloc(text);
  if (wide.size() > kSmtpAddressMaxUnits) return false;
  m_ansi = text;
  m_wide = std::move(wide);
  return true;
}

void GetMailRecipientsFromIMailMsg(IMailMsgProperties* message, DWORD& count, SmtpAddressVector& recipients,
                                   size_t limit) {
  recipients.clear();
  count = 0;
  if (!message) {
    NVTRACE(kTraceModule, TRACE_WARNING, 1, "IMailMsgProperties ptr. is NULL\n");
    return;
  }
  Guarded([&] {
    ComPtr<IMailMsgRecipientsBase> recips;
    HRESULT hr = message->QueryInterface(IID_IMailMsgRecipientsBase, recips.put_void());
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "QueryInterface(IID_IMailMsgRecipientsBase) Failed : 0x%08X\n",
              static_cast<unsigned>(hr));
      return;
    }
    hr = recips->Count(&count);
    if (FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pRecips->Count() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      count = 0;
      return;
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "There are %u recipients\n", count);
    char address[kSmtpAddressRoom];
    for (DWORD i = 0; i < count && recipients.size() < limit; ++i) {
      if (FAILED(recips->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, sizeof address, address)) || !*address) continue;
      SmtpAddress recipient;
      if (recipient.Set(address)) recipients.push_back(std::move(recipient));
    }
  });
  NVTRACE(kTraceModule, TRACE_INFO, 5, "Returned %u recipients\n", static_cast<unsigned>(recipients.size()));
}

EnvelopeTexts ReadEnvelopeTexts(IMailMsgProperties* message) {
  EnvelopeTexts out;
  if (message == nullptr) return out;
  Guarded([&] {
    auto read = [&](DWORD id, std::string& text) {
      char value[kEnvelopeTextRoom];
      if (FAILED(message->GetStringA(id, sizeof value, value))) return false;
      text.assign(value, strnlen(value, sizeof value));
      return true;
    };
    out.senderRead = read(IMMPID_MP_SENDER_ADDRESS_SMTP, out.sender);
    read(IMMPID_MP_HELO_DOMAIN, out.heloDomain);
    read(IMMPID_MP_CONNECTION_IP_ADDRESS, out.clientAddress);
  });
  NVTRACE(kTraceModule, TRACE_INFO, 5, "IMMPID_MP_CONNECTION_IP_ADDRESS : '%s'\n",
          DebugEscaped(out.clientAddress).c_str());
  return out;
}

void JoinRecipients(const SmtpAddressVector& recipients, std::u16string& out, size_t count) {
  out.clear();
  for (size_t i = 0; i < recipients.size() && i < count; ++i) {
    if (!out.empty()) out += u"; ";
    out += recipients[i].Wide();
  }
  if (!out.empty() && recipients.size() > count) out += u"...";
}

MailMsgInfo::MailMsgInfo(IMailMsgProperties* message) : mailMsg(message) {
  DWORD count = 0;
  GetMailRecipientsFromIMailMsg(message, count, recipients, SIZE_MAX);
  envelope = ReadEnvelopeTexts(message);
  if (envelope.sender.size() < kSmtpAddressRoom) sender.Set(envelope.sender.c_str());
  if (envelope.clientAddress.size() < kConnectionAddressRoom)
    connectionAddress = Trimmed(envelope.clientAddress, TrimSet::Ascii);
  if (message && !Guarded([&] {
        if (FAILED(message->GetContentSize(&contentSize))) contentSize = 0;
      }))
    contentSize = 0;
}

MailMsgInfo::~MailMsgInfo() {
  Guarded([&] { server.reset(); });
}

bool MailMsgInfo::SendCopyTo(const char* address) { return SendMessageCopyToRecipient(mailMsg, server.get(), address); }

bool MailMsgInfo::SendCopyToWide(const char16_t* address) {
  if (!address) return false;
  return SendCopyTo(NvWideToAnsiAlloc(address).c_str());
}

bool MailMsgInfo::ForkFor(const SmtpAddressVector& addresses) {
  return ForkMailMsgForRecipients(mailMsg, server.get(), addresses);
}

bool MailMsgInfo::StopFor(const SmtpAddressVector& addresses) {
  return StopMailMsgDeliveryForRecipients(mailMsg, addresses);
}

bool MailMsgInfo::WriteBack(mime::CMfcMessage* parsed) {
  return mailMsg && UpdateSubmittedContentFromMessage(mailMsg, parsed) == S_OK;
}

}  // namespace velmoran::smtpsink
