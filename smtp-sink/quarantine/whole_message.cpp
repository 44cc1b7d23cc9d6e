#include "smtp-sink/quarantine/whole_message.h"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "platform/com/unknown.h"
#include "platform/host/host.h"
#include "platform/text.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/quarantine_client.h"
#include "quarantine-client/reasons.h"
#include "lib/templates/warning_message.h"
#include "quarantine-client/work/work_file.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_ops.h"
#include "smtp-sink/quarantine/message_metadata.h"

namespace velmoran::smtpsink {
namespace {

using quarantine::WorkFile;

constexpr size_t kServerNameChars = 2048;

unsigned WholeMessageHex(HRESULT hr) { return static_cast<unsigned>(hr); }

// An 8-bit text property; empty when it cannot be read.
std::string ReadText(IMailMsgProperties* message, DWORD id) {
  char text[kMetadataValueBytes];
  if (FAILED(message->GetStringA(id, sizeof text, text))) return {};
  return std::string(text, strnlen(text, sizeof text));
}

std::string ComputerName() {
  std::string name;
  if (plat::host::GetComputerName(name, kServerNameChars) != ERROR_SUCCESS) name.clear();
  return name;
}

// "<a> <b>" of the recipients not yet delivered.
HRESULT CollectRecipients(IMailMsgProperties* message, std::string& out) {
  out.clear();
  plat::com::ComPtr<IMailMsgRecipientsBase> recipients;
  HRESULT hr = message->QueryInterface(IID_IMailMsgRecipientsBase, recipients.put_void());
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "QueryInterface(IID_IMailMsgRecipientsBase) Failed : 0x%08X\n",
            WholeMessageHex(hr));
    return hr;
  }
  DWORD count = 0;
  hr = recipients->Count(&count);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "pRecips->Count() Failed : 0x%08X\n", WholeMessageHex(hr));
    return hr;
  }
  for (DWORD i = 0; i < count; ++i) {
    char address[kMetadataValueBytes];
    if (FAILED(recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, sizeof address, address))) address[0] = '\0';
    address[sizeof address - 1] = '\0';
    DWORD flags = 0;
    if (FAILED(recipients->GetDWORD(i, IMMPID_RP_RECIPIENT_FLAGS, &flags))) flags = 0;
    if ((flags & RP_DELIVERED) == RP_DELIVERED) {
      NVTRACE(kTraceModule, TRACE_INFO, 1, "Skip recipient ('%s') due to 'RP_DELIVERED'\n", address);
      continue;
    }
    if (!out.empty()) out += ' ';
    out += '<';
    out += address;
    out += '>';
  }
  return out.empty() ? E_INVALIDARG : S_OK;
}

// The record's texts: the envelope's as the caller read them, the rest
// from the message.
HRESULT CollectMailInfo(IMailMsgProperties* message, const EnvelopeTexts& envelope, VLT_QUARANTINE_MAIL_INFO& r) {
  r.objectId = ReadText(message, IMMPID_MP_RFC822_MSG_ID);
  r.serverAddress = ComputerName();
  r.senderHostName = envelope.heloDomain.empty() ? r.serverAddress : envelope.heloDomain;
  r.senderHostIp = envelope.clientAddress;
  char16_t subject[kSavedSubjectCapacity];
  if (GetProductStringW(message, kPropSavedSubject, kSavedSubjectCapacity, subject)) {
    subject[kSavedSubjectCapacity - 1] = 0;
    r.subject = plat::Utf16ToUtf8(subject);
  } else {
    r.subject = ReadText(message, IMMPID_MP_RFC822_MSG_SUBJECT);
  }
  if (envelope.senderRead) {
    r.sender = envelope.sender;
    if (r.sender.empty() || r.sender[0] != '<') r.sender = "<" + r.sender + ">";
  } else {
    r.sender = NvLocalisedText(kTextUnknownSender);
  }
  return CollectRecipients(message, r.recipients);
}

HRESULT Quarantine(IMailMsgProperties* message, const EnvelopeTexts& envelope, const BYTE* content, DWORD contentSize, int reasonIndex,
                   const char* reasonDetails, std::string& quarantineId, WorkFile& work) {
  char16_t existing[kQuarantineIdChars];
  if (GetQuarantineIdProperty(message, kQuarantineIdChars, existing, false)) {
    quarantineId = existing[0] != 0 ? plat::Utf16ToUtf8(existing) : NvLocalisedText(kTextReleasedAction);
    NVTRACE(kTraceModule, TRACE_INFO, 1, "QID : '%s'\n", quarantineId.c_str());
    return S_OK;
  }
  CQarantManagerGuard guard;
  if (!guard) return E_OUTOFMEMORY;
  HRESULT hr = work.Write(*guard.get(), content, contentSize);
  if (FAILED(hr)) return hr;

  VLT_QUARANTINE_MAIL_INFO record;
  hr = CollectMailInfo(message, envelope, record);
  if (FAILED(hr)) return hr;
  CPropertyBag bag;
  if (FAILED(BuildMessageMetadataBag(message, bag))) return E_OUTOFMEMORY;
  record.reason = GetQuarantineReasonCode(reasonIndex);
  record.messageSize = static_cast<int32_t>(contentSize);
  record.reasonDetails = reasonDetails != nullptr ? reasonDetails : "";
  record.storagePath = work.path();
  record.metaData.assign(bag.GetBag(), bag.GetBag() + bag.GetSize());
  uint64_t id = kNoQuarantineId;
  hr = guard->commitMail(record, &id, false);
  if (FAILED(hr)) return hr;
  // Committed (the manager has its copy) or spooled (the request names it).
  work.Keep();

  quarantineId = id == kNoQuarantineId ? NvLocalisedText(kTextReleasedAction) : std::to_string(id);
  PutProductStringW(message, NVAV4MSE_MPROP_QID, plat::Utf8ToUtf16(quarantineId).c_str());
  NVTRACE(kTraceModule, TRACE_INFO, 1, "set NVAV4MSE_MPROP_QID : '%s'\n", quarantineId.c_str());
  PutProductDWORD(message, NVAV4MSE_MPROP_REASON, static_cast<DWORD>(reasonIndex));
  NVTRACE(kTraceModule, TRACE_INFO, 1, "set NVAV4MSE_MPROP_REASON : 0x%08X\n", static_cast<unsigned>(reasonIndex));
  return S_OK;
}

}  // namespace

bool GetQuarantineIdProperty(IMailMsgProperties* message, DWORD capacity, char16_t* buffer, bool digitsOnly) {
  if (message == nullptr || buffer == nullptr || capacity == 0) return false;
  buffer[0] = 0;
  buffer[capacity - 1] = 0;
  if (!GetProductStringW(message, NVAV4MSE_MPROP_QID, capacity, buffer)) return false;
  buffer[capacity - 1] = 0;
  if (!digitsOnly) return true;
  if (buffer[0] == 0) return false;
  for (const char16_t* c = buffer; *c != 0; ++c)
    if (*c < u'0' || *c > u'9') return false;
  return true;
}

HRESULT QuarantineWholeMessage(IMailMsgProperties* message, const EnvelopeTexts& envelope, const BYTE* content,
                               DWORD contentSize, int reasonIndex, const char* reasonDetails,
                               std::string& quarantineId) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "QuarantineWholeMessage()\n");
  quarantineId.clear();
  if (message == nullptr) return E_INVALIDARG;
  WorkFile work;
  HRESULT hr = E_FAIL;
  if (!Guarded([&] { hr = Quarantine(message, envelope, content, contentSize, reasonIndex, reasonDetails, quarantineId, work); }))
    hr = E_FAIL;
  if (FAILED(hr))
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "QuarantineWholeMessage() Failed : 0x%08X\n", WholeMessageHex(hr));
  return hr;
}

}  // namespace velmoran::smtpsink
