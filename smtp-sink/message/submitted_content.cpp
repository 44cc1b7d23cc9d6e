#include "smtp-sink/message/submitted_content.h"

#include <limits>

#include "mime/body.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/message/mail_msg_info.h"
#include "smtp-sink/message/own_stamp.h"

namespace velmoran::smtpsink {

using mime::CMfcString;

void SubmittedMessage::Clear() {
  m_parsed.Release();
  m_raw = CMfcString();
  m_isRaw = false;
  m_content = CMfcString();
}

void SubmittedMessage::SetParsed(mime::CMfcMessage* message) {
  Clear();
  m_parsed.Reset(message);
}

void SubmittedMessage::SetRaw(const CMfcString& content) {
  Clear();
  m_raw = content;
  m_isRaw = true;
}

const char* FindHeaderEnd(const char* bytes, size_t length) {
  if (!bytes || length > std::numeric_limits<uint32_t>::max()) return nullptr;
  const mime::MfcEntitySplit split = mime::SplitEntity(bytes, static_cast<uint32_t>(length));
  return split.headerEnd < length ? bytes + split.headerEnd : nullptr;
}

bool HasUnparsableTransferEncoding(mime::CMfcHeaders* headers) {
  if (!headers || !headers->HasContentTransferEncoding()) return false;
  const int32_t code = headers->ContentTransferEncoding()->AsEnum();
  return code == mime::kCteUnknown || code == mime::kCteBinary;
}

HRESULT MakeMessageFromSubmittedContent(IMailMsgProperties* message, bool& ownRecent, SubmittedMessage* holder) {
  NVTRACE(kTraceModule, TRACE_INFO, 3, "MakeMessageFromSubmittedContent()\n");
  ownRecent = false;
  if (!message || !holder) return E_INVALIDARG;
  holder->Clear();
  BYTE* content = nullptr;
  DWORD size = 0;
  HRESULT hr = E_FAIL;
  Guarded([&] { hr = message->MapContent(false, &content, &size); });
  if (FAILED(hr)) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "pIMailMsg->MapContent() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  const char* bytes = reinterpret_cast<const char*>(content);
  // The envelope's recipients, which an own stamp names (one at most).
  std::vector<std::string> recipients;
  DWORD count = 0;
  SmtpAddressVector addresses;
  GetMailRecipientsFromIMailMsg(message, count, addresses, 2);
  if (count == 1)
    for (const SmtpAddress& a : addresses) recipients.push_back(a.Ansi());
  Guarded([&] {
    CMfcString text(bytes, size);  // the one copy; the header block shares it
    if (const char* end = FindHeaderEnd(bytes, size)) {
      mime::CMfcHeaders headers(CMfcString(text, 0, static_cast<uint32_t>(end - bytes)));
      if (HasUnparsableTransferEncoding(&headers))
        NVTRACE(kTraceModule, TRACE_INFO, 5, "Unknown or binary transfer encoding: parsed as it stands\n");
      ownRecent = IsOwnRecentMessage(&headers, recipients);
    }
    if (mime::CMfcMessage* parsed = mime::NewMessage(text))
      holder->SetParsed(parsed);
    else
      holder->SetRaw(text);
    holder->m_content = text;
  });
  // Whatever could not be parsed is kept whole for the scanner.
  if (holder->Empty())
    Guarded([&] {
      holder->SetRaw(CMfcString(bytes, size));
      holder->m_content = holder->m_raw;
    });
  Guarded([&] { message->UnmapContent(content); });
  if (holder->Parsed()) {
    NVTRACE(kTraceModule, TRACE_INFO, 5, "CMfcMessage was created successfully.\n");
  } else if (holder->IsRaw()) {
    NVTRACE(kTraceModule, TRACE_WARNING, 2, "Content kept as one raw object of %u bytes\n", size);
  } else {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT UpdateSubmittedContentFromMessage(IMailMsgProperties* message, mime::CMfcMessage* parsed) {
  NVTRACE(kTraceModule, TRACE_INFO, 3, "UpdateSubmittedContentFromMessage()\n");
  if (!message || !parsed) return E_INVALIDARG;
  HRESULT hr = E_FAIL;
  Guarded([&] {
    const CMfcString& text = parsed->AsString();
    const uint32_t n = text.size();
    const bool shouldAddCrlf = !(n > 1 && text.data()[n - 2] == '\r' && text.data()[n - 1] == '\n');
    NVTRACE(kTraceModule, TRACE_INFO, 5, "new_content %u bytes long, ShouldAddCRLF=%d\n", n, shouldAddCrlf ? 1 : 0);
    if (shouldAddCrlf && n > std::numeric_limits<DWORD>::max() - 2) {
      hr = E_OUTOFMEMORY;
    } else if (shouldAddCrlf) {
      CMfcString composed(text);
      composed += "\r\n";
      hr = message->ReplaceContent(reinterpret_cast<const BYTE*>(composed.data()), composed.size());
    } else {
      hr = message->ReplaceContent(reinterpret_cast<const BYTE*>(text.data()), n);
    }
    if (FAILED(hr))
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "pIMailMsg->ReplaceContent() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  });
  return hr;
}

}  // namespace velmoran::smtpsink
