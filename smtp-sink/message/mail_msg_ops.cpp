#include "smtp-sink/message/mail_msg_ops.h"

#include <cstring>
#include <vector>

#include "platform/text.h"
#include "smtp-sink/message/guard.h"

namespace velmoran::smtpsink {

using plat::com::ComPtr;

namespace {

unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

std::string Escaped(const char* text) { return DebugEscaped(text ? text : ""); }

// Adds one recipient by its SMTP address to a new list.
bool AddBySmtpAddress(IMailMsgRecipientsAdd* list, const char* address) {
  const char* names[] = {address};
  const DWORD ids[] = {IMMPID_RP_ADDRESS_SMTP};
  DWORD index = 0;
  HRESULT hr = list->AddPrimary(1, names, ids, &index);
  if (FAILED(hr))
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "AddPrimary('%s') Failed : 0x%08X\n", Escaped(address).c_str(), Hex(hr));
  return SUCCEEDED(hr);
}

enum class Walk { All, Listed };

// Marks one recipient delivered; false (traced) when that fails.
bool MarkDelivered(IMailMsgRecipientsBase* recips, DWORD index, Walk walk) {
  HRESULT hr = recips->PutDWORD(index, IMMPID_RP_RECIPIENT_FLAGS, RP_DELIVERED);
  if (FAILED(hr) && walk == Walk::All)
    NVTRACE(kTraceModule, TRACE_ERROR, 1,
            "pRecips->PutDWORD(%u,IMMPID_RP_RECIPIENT_FLAGS,RP_DELIVERED) Failed : 0x%08X\n", index, Hex(hr));
  if (FAILED(hr) && walk == Walk::Listed)
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "pRecips->PutDWORD(%u,RP_DELIVERED) Failed : 0x%08X\n", index, Hex(hr));
  return SUCCEEDED(hr);
}

// The message's recipients interface and count (0 when the count fails).
bool RecipientsOf(IMailMsgProperties* message, ComPtr<IMailMsgRecipientsBase>& recips, DWORD& count, bool fork) {
  count = 0;
  if (FAILED(message->QueryInterface(IID_IMailMsgRecipientsBase, recips.put_void()))) return false;
  HRESULT hr = recips->Count(&count);
  if (FAILED(hr)) {
    if (fork)
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pCurrRecips->Count() Failed : 0x%08X\n", Hex(hr));
    else
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pRecips->Count() Failed : 0x%08X\n", Hex(hr));
    count = 0;
  }
  return true;
}

bool ProductBase(IMailMsgProperties* message, DWORD index, DWORD& propId) {
  DWORD base = 0;
  if (index >= kProductPropertyCount || FAILED(GetProductPropertyBase(message, &base))) return false;
  propId = base + index;
  return true;
}

}  // namespace

void StopIMailMsgDelivery(IMailMsgProperties* message) {
  NVTRACE(kTraceModule, TRACE_INFO, 3, "StopIMailMsgDelivery()\n");
  if (!message) return;
  Guarded([&] {
    ComPtr<IMailMsgRecipientsBase> recips;
    DWORD count = 0;
    if (!RecipientsOf(message, recips, count, false)) return;
    for (DWORD i = 0; i < count; ++i) MarkDelivered(recips.get(), i, Walk::All);
  });
}

bool ForkMessage(IMailMsgProperties* message, ComPtr<IMailMsgProperties>& newMessage,
                 ComPtr<IMailMsgRecipientsAdd>& newList) {
  HRESULT hr = message->ForkForRecipients(newMessage.put(), newList.put());
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "ForkForRecipients() Failed : 0x%08X\n", Hex(hr));
    return false;
  }
  hr = newMessage->RebindAfterFork(message, nullptr);
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "RebindAfterFork() Failed : 0x%08X\n", Hex(hr));
    return false;
  }
  return true;
}

int findRecipient(IMailMsgRecipientsBase* recipients, DWORD count, const char* address) {
  NVTRACE(kTraceModule, TRACE_INFO, 5, "findRecipient('%s')\n", Escaped(address).c_str());
  if (!recipients || !address) return -1;
  char name[kSmtpAddressRoom];
  for (DWORD i = 0; i < count; ++i) {
    if (SUCCEEDED(recipients->GetStringA(i, IMMPID_RP_ADDRESS_SMTP, sizeof name, name)) && plat::IEquals(name, address))
      return static_cast<int>(i);
  }
  return -1;
}

bool StopMailMsgDeliveryForRecipients(IMailMsgProperties* message, const SmtpAddressVector& addresses) {
  NVTRACE(kTraceModule, TRACE_INFO, 3, "StopMailMsgDeliveryForRecipients()\n");
  if (!message) return false;
  bool result = true;
  Guarded([&] {
    if (addresses.empty()) return;
    ComPtr<IMailMsgRecipientsBase> recips;
    DWORD count = 0;
    if (!RecipientsOf(message, recips, count, false)) {
      result = false;
      return;
    }
    for (const auto& address : addresses) {
      if (address.Empty()) continue;
      int idx = findRecipient(recips.get(), count, address.Ansi().c_str());
      NVTRACE(kTraceModule, TRACE_INFO, 5, "Rcpt:'%s', idx:%d\n", DebugEscaped(address.Ansi()).c_str(), idx);
      if (idx < 0 || !MarkDelivered(recips.get(), static_cast<DWORD>(idx), Walk::Listed)) result = false;
    }
  });
  return result;
}

bool copyRecipient(IMailMsgRecipientsBase* recipients, int index, IMailMsgRecipientsAdd* newList) {
  NVTRACE(kTraceModule, TRACE_INFO, 5, "copyRecipient(rcptIdx:%d)\n", index);
  if (!recipients || !newList || index < 0) return false;
  char smtp[kSmtpAddressRoom];
  char x500[kSmtpAddressRoom];
  const char* names[2];
  DWORD ids[2];
  DWORD n = 0;
  const DWORD wanted[] = {IMMPID_RP_ADDRESS_SMTP, IMMPID_RP_ADDRESS_X500};
  char* buffers[] = {smtp, x500};
  for (int k = 0; k < 2; ++k) {
    if (FAILED(recipients->GetStringA(static_cast<DWORD>(index), wanted[k], kSmtpAddressRoom, buffers[k])) ||
        !*buffers[k])
      continue;
    NVTRACE(kTraceModule, TRACE_INFO, 5, "%d '%s'\n", k, DebugEscaped(buffers[k]).c_str());
    names[n] = buffers[k];
    ids[n] = wanted[k];
    ++n;
  }
  if (n == 0) return false;
  DWORD added = 0;
  HRESULT hr = newList->AddPrimary(n, names, ids, &added);
  if (FAILED(hr)) NVTRACE(kTraceModule, TRACE_ERROR, 1, "AddPrimary() Failed : 0x%08X\n", Hex(hr));
  return SUCCEEDED(hr);
}

bool CompleteNewMessage(IMailMsgProperties* newMessage, IMailMsgRecipientsAdd* newList, ISMTPServer* server,
                        HRESULT* submitted) {
  if (!newMessage || !newList || !server) return false;
  ComPtr<IMailMsgRecipients> recips;
  DWORD count = 0;
  HRESULT hr = newMessage->QueryInterface(IID_IMailMsgRecipients, recips.put_void());
  if (SUCCEEDED(hr)) {
    hr = recips->WriteList(newList);
    if (FAILED(recips->Count(&count))) count = 0;
  }
  NVTRACE(kTraceModule, TRACE_INFO, 5, "WriteList(pRecipsAdd) : 0x%08X, recipients=%u\n", Hex(hr), count);
  newMessage->PutDWORD(IMMPID_MP_NUM_RECIPIENTS, count);
  hr = newMessage->PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_SUBMITTED);
  NVTRACE(kTraceModule, TRACE_INFO, 5, "PutDWORD(IMMPID_MP_MESSAGE_STATUS, MP_STATUS_SUBMITTED) : 0x%08X\n", Hex(hr));
  hr = newMessage->PutDWORD(IMMPID_MP_HR_CAT_STATUS, 0);
  NVTRACE(kTraceModule, TRACE_INFO, 5, "PutDWORD(IMMPID_MP_HR_CAT_STATUS, 0) : 0x%08X\n", Hex(hr));
  hr = newMessage->Commit();
  NVTRACE(kTraceModule, TRACE_INFO, 5, "newMsg->Commit() returned : 0x%08X\n", Hex(hr));
  if (hr != S_OK) return false;
  hr = server->SubmitMessage(newMessage);
  NVTRACE(kTraceModule, TRACE_INFO, 5, "pServer->SubmitMessage() returned : 0x%08X\n", Hex(hr));
  if (submitted != nullptr) *submitted = hr;
  return SUCCEEDED(hr);
}

bool ForkMailMsgForRecipients(IMailMsgProperties* message, ISMTPServer* server, const SmtpAddressVector& addresses) {
  NVTRACE(kTraceModule, TRACE_INFO, 3, "ForkMailMsgForRecipients(%d recipients)\n", static_cast<int>(addresses.size()));
  if (!message || !server || addresses.empty()) return false;
  bool result = false;
  Guarded([&] {
    ComPtr<IMailMsgRecipientsBase> recips;
    DWORD count = 0;
    if (!RecipientsOf(message, recips, count, true)) return;
    ComPtr<IMailMsgProperties> newMessage;
    ComPtr<IMailMsgRecipientsAdd> newList;
    if (!ForkMessage(message, newMessage, newList)) return;
    std::vector<DWORD> moved;  // recipients of this message that the copy takes over
    unsigned processed = 0;
    for (const auto& address : addresses) {
      if (address.Empty()) continue;
      int idx = findRecipient(recips.get(), count, address.Ansi().c_str());
      NVTRACE(kTraceModule, TRACE_INFO, 5, "Rcpt:'%s', idx:%d\n", DebugEscaped(address.Ansi()).c_str(), idx);
      if (idx < 0) {
        if (AddBySmtpAddress(newList.get(), address.Ansi().c_str())) ++processed;
      } else if (copyRecipient(recips.get(), idx, newList.get())) {
        moved.push_back(static_cast<DWORD>(idx));
        ++processed;
      }
    }
    NVTRACE(kTraceModule, TRACE_INFO, 5, "%u recipients processed\n", processed);
    if (!CompleteNewMessage(newMessage.get(), newList.get(), server)) return;
    // The copy was accepted: only now do these recipients leave this message.
    for (DWORD idx : moved) MarkDelivered(recips.get(), idx, Walk::Listed);
    result = true;
  });
  return result;
}

bool SendMessageCopyToRecipient(IMailMsgProperties* message, ISMTPServer* server, const char* address) {
  NVTRACE(kTraceModule, TRACE_INFO, 3, "SendMessageCopyToRecipient('%s')\n", Escaped(address).c_str());
  if (!message || !server || !address || !std::strchr(address, '@')) return false;
  bool result = false;
  Guarded([&] {
    ComPtr<IMailMsgProperties> newMessage;
    ComPtr<IMailMsgRecipientsAdd> newList;
    if (!ForkMessage(message, newMessage, newList)) return;
    AddBySmtpAddress(newList.get(), address);
    result = CompleteNewMessage(newMessage.get(), newList.get(), server);
  });
  return result;
}

HRESULT GetProductPropertyBase(IMailMsgProperties* message, DWORD* base) {
  if (!message || !base) return E_INVALIDARG;
  HRESULT hr = E_FAIL;
  Guarded([&] {
    ComPtr<IMailMsgPropertyManagement> store;
    hr = message->QueryInterface(IID_IMailMsgPropertyManagement, store.put_void());
    if (SUCCEEDED(hr)) hr = store->AllocPropIDRange(kProductPropertyGuid, kProductPropertyCount, base);
  });
  return hr;
}

bool PutProductDWORD(IMailMsgProperties* message, DWORD index, DWORD value) {
  DWORD id = 0;
  bool ok = false;
  if (ProductBase(message, index, id)) Guarded([&] { ok = SUCCEEDED(message->PutDWORD(id, value)); });
  return ok;
}

bool GetProductDWORD(IMailMsgProperties* message, DWORD index, DWORD* value) {
  if (!value) return false;
  *value = 0;
  DWORD id = 0;
  bool ok = false;
  if (ProductBase(message, index, id)) Guarded([&] { ok = SUCCEEDED(message->GetDWORD(id, value)); });
  if (!ok) *value = 0;
  return ok;
}

bool PutProductStringW(IMailMsgProperties* message, DWORD index, const char16_t* value) {
  DWORD id = 0;
  bool ok = false;
  if (value && ProductBase(message, index, id)) Guarded([&] { ok = SUCCEEDED(message->PutStringW(id, value)); });
  return ok;
}

bool GetProductStringW(IMailMsgProperties* message, DWORD index, DWORD capacity, char16_t* value) {
  if (!value || capacity == 0) return false;
  value[0] = u'\0';
  DWORD id = 0;
  bool ok = false;
  if (ProductBase(message, index, id)) Guarded([&] { ok = SUCCEEDED(message->GetStringW(id, capacity, value)); });
  if (!ok) value[0] = u'\0';
  return ok;
}

}  // namespace velmoran::smtpsink
