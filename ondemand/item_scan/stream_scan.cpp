#include "ondemand/item_scan/stream_scan.h"

#include <cstring>
#include <vector>

#include "foundation/text/loaded_texts.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/suspicion_texts.h"
#include "ondemand/item_scan/scan_common.h"
#include "platform/text.h"
#include "quarantine-client/reasons.h"
#include "quarantine-client/work/ado_attachment.h"
#include "scan-client/manager/scan_manager.h"

namespace velmoran::ods {

namespace {

using exchange::Variant;
using exchange::ado::adTypeBinary;
using exchange::ado::adTypeText;

const char* OrText(const std::string& text, uint32_t id, std::string& placeholder) {
  if (!text.empty()) return text.c_str();
  placeholder = NvLocalisedText(id);
  return placeholder.c_str();
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && plat::IEquals(std::string_view(text).substr(0, n), prefix);
}

HRESULT DefaultQuarantine(exchange::ado::Stream* stream, const char* const* texts, int reason, const char* details,
                          std::string& quarantineId) {
  uint32_t size = 0;
  return quarantine::QuarantineADOAttachment(stream, texts, reason, details, quarantineId, size);
}

}  // namespace

const char* Stream_ScanReq::GetObjectName() { return OrText(m_objectName, kTextNone, m_placeholder); }
const char* Stream_ScanReq::GetLogName() { return OrText(m_sender, kTextUnknownSender, m_placeholder); }
const char* Stream_ScanReq::GetContextText() { return OrText(m_recipient, kTextUnknownRecipient, m_placeholder); }

uint32_t Stream_ScanReq::GetScanFlags(uint32_t* value1, uint32_t* value2) {
  if (value1) *value1 = 0;
  if (value2) *value2 = 1;
  return !m_info || m_info->attemptToDisinfect != 0 ? scanclient::SM_SCAN_TYPE_DISINFECT : 0;
}

const char* Stream_ScanReq::GetScanOptions() { return m_options.c_str(); }

HRESULT Stream_ScanReq::ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) {
  if (read) *read = 0;
  if (!m_stream || !buffer || !read) return E_FAIL;
  return GuardCall([&]() -> HRESULT {
    auto* out = static_cast<uint8_t*>(buffer);
    if (m_streamType != adTypeText) {
      if (offset == 0) THROW_IF_FAILED(m_stream->put_Position(0));
      Variant data;
      THROW_IF_FAILED(m_stream->Read(static_cast<LONG>(size), data));
      if (const std::vector<uint8_t>* bytes = data.Bytes()) {
        const size_t n = std::min<size_t>(bytes->size(), size);
        std::memcpy(out, bytes->data(), n);
        *read = static_cast<uint32_t>(n);
      }
      return S_OK;
    }
    if (offset == 0) {
      m_carry.clear();
      THROW_IF_FAILED(m_stream->put_Position(0));
    }
    uint32_t done = static_cast<uint32_t>(std::min<size_t>(m_carry.size(), size));
    std::memcpy(out, m_carry.data(), done);
    m_carry.erase(0, done);
    if (done < size) {
      std::string text;
      THROW_IF_FAILED(m_stream->ReadText(static_cast<LONG>(size + kTextReadSlack), text));
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), size - done));
      std::memcpy(out + done, text.data(), n);
      done += n;
      m_carry.append(text, n, std::string::npos);
    }
    *read = done;
    return S_OK;
  });
}

HRESULT Stream_ScanReq::NewStream() { return S_OK; }

HRESULT Stream_ScanReq::WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) {
  if (written) *written = 0;
  // The closing call (size 0) comes without a buffer.
  if (!m_stream || (!data && size != 0) || !written) return E_FAIL;
  return GuardCall([&]() -> HRESULT {
    if (size == 0) {
      // The end of the cleaned object; a text body gets the cleaned text.
      if (m_streamType == adTypeText) {
        THROW_IF_FAILED(m_stream->put_Position(0));
        THROW_IF_FAILED(m_stream->WriteText(m_returnedText));
      }
      THROW_IF_FAILED(m_stream->SetEOS());
      THROW_IF_FAILED(m_stream->Flush());
      return S_OK;
    }
    if (m_streamType == adTypeText) {
      if (offset == 0) m_returnedText.clear();
      m_returnedText.append(static_cast<const char*>(data), size);
      *written = size;
      return S_OK;
    }
    if (offset == 0) THROW_IF_FAILED(m_stream->put_Position(0));
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (HRESULT hr = m_stream->Write(Variant::FromBytes(std::vector<uint8_t>(bytes, bytes + size))); FAILED(hr)) {
      NVTRACE(kTraceModule, TRACE_ERROR, 1, "m_stream->Write() Failed : 0x%08X\n", static_cast<unsigned>(hr));
      return hr;
    }
    *written = size;
    return S_OK;
  });
}

void Stream_ScanReq::Quarantine(int32_t result, const char* text, const char* server) {
  GuardCall([&]() -> HRESULT {
    if (m_quarantineDone) return S_OK;
    m_quarantineDone = true;
    m_result = result;
    std::string fullName;
    if (text && *text) {
      m_threatName = text;
      fullName = text;
      if (result == verdict::kGrayware) m_threatName = m_threatName.substr(0, m_threatName.find(' '));
    }
    if (server && *server) m_serverName = server;
    if (result == verdict::kDisinfected || result == verdict::kReplaced || !m_info) return S_OK;
    int reason = reason::kInfection;
    switch (result) {
      case verdict::kClean: reason = reason::kDisallowedAttachment; break;
      case verdict::kSuspicious: reason = reason::kSuspicious; break;
      case verdict::kUnsafe: reason = reason::kUnsafe; break;
      case verdict::kGrayware: reason = reason::kGrayware; break;
      case verdict::kError: reason = reason::kScanFailure; break;
      default: break;
    }
    if (m_info->quarantine && m_info->quarantine->NeedQuarantine(result, fullName, reason) == 1) return S_OK;
    if (HRESULT hr = QuarantineStream(*m_info, m_stream, reason, fullName, m_quarantineId); hr != S_OK)
      m_info->quarantineFailure = FAILED(hr) ? hr : E_FAIL;
    return S_OK;
  });
}

HRESULT QuarantineStream(const SCAN_STREAM_INFO& info, exchange::ado::Stream* stream, int reason,
                         const std::string& details, std::string& quarantineId) {
  const std::string mailbox = MailboxNameOfUrl(info.itemUrl);
  const char* texts[] = {info.objectName.c_str(), info.sender.c_str(), info.recipient.c_str(),
                         info.subject.c_str(),    mailbox.c_str(),     info.itemUrl.c_str()};
  const QuarantineCall& call =
      info.hooks && info.hooks->quarantine ? info.hooks->quarantine : QuarantineCall(DefaultQuarantine);
  const HRESULT hr = call(stream, texts, reason, details.c_str(), quarantineId);
  if (hr != S_OK) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "QuarantineADOAttachment() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    quarantineId.clear();
  }
  return hr;
}

void Stream_ScanReq::SetInteractionData(const char* server) {
  try {
    if (server && *server) m_serverName = server;
  } catch (...) {
  }
}

void BuildScanOptions(Stream_ScanReq& request, exchange::ado::Stream* stream, SCAN_STREAM_INFO* info) {
  request.m_streamType = adTypeBinary;
  request.m_result = 0;
  request.m_quarantineDone = false;
  request.m_carry.clear();
  if (info && info->wholeItem) {
    request.m_options = scanclient::EncodeScanOptions(
        scanclient::WholeMailOptions(info->heuristics != 0, info->graywareMode != scanclient::GreywareCheck::kOff));
  } else {
    scanclient::ScanRequestOptions options;
    if (info && info->archiveOptions) options = *info->archiveOptions;
    // Mails inside the object are opened as deep as the task allows (its 0,
    // no limit, would open none when sent).
    const uint32_t mails = info ? info->maxMimeDepth : 0;
    options.scanMime = true;
    options.maxNestedMime = mails == 0 || mails > static_cast<uint32_t>(scanclient::kUnlimitedMailNesting)
                                ? scanclient::kUnlimitedMailNesting
                                : static_cast<int32_t>(mails);
    options.virusHeuristics = info && info->heuristics;
    options.greywareCheck = info ? info->graywareMode : scanclient::GreywareCheck::kOff;
    request.m_options = scanclient::EncodeScanOptions(options);
  }
  request.m_stream = stream;
  if (stream) {
    LONG type = adTypeBinary;
    if (SUCCEEDED(stream->get_Type(type))) request.m_streamType = type;
  }
  request.m_info = info;
  if (info) {
    request.m_objectName = info->objectName;
    request.m_sender = info->sender;
    request.m_recipient = info->recipient;
    request.m_subject = info->subject;
    request.m_itemUrl = info->itemUrl;
  }
}

HRESULT HrScanADOStream(exchange::ado::Stream* stream, SCAN_STREAM_INFO* info, std::string& threatName,
                        int32_t& result, bool* cleaned, bool* infected, bool* suspicious, std::string& serverName,
                        std::string& quarantineId) {
  if (!cleaned || !infected || !suspicious) return E_INVALIDARG;
  NVTRACE(kTraceModule, TRACE_INFO, 5, "HrScanADOStream()\n");
  threatName.clear();
  serverName.clear();
  quarantineId.clear();
  *cleaned = *infected = *suspicious = false;
  result = 0;
  Stream_ScanReq request;
  BuildScanOptions(request, stream, info);
  ScanCall scan = info && info->hooks && info->hooks->scan ? info->hooks->scan : ScanCall(scanclient::zbsm_ScanContent);
  std::string text;
  int32_t code = 0;
  HRESULT hr = scan(&request, info ? info->stopEvent : nullptr, &code, &text);
  result = code;
  serverName = request.m_serverName;
  quarantineId = request.m_quarantineId;
  if (hr != S_OK && !text.empty()) threatName = text;
  if (threatName.empty()) threatName = request.m_threatName;
  if (FAILED(hr)) return hr;
  *infected = code == verdict::kInfected || code == verdict::kGrayware;
  *cleaned = code == verdict::kDisinfected || code == verdict::kReplaced;
  *suspicious = code == verdict::kSuspicious || code == verdict::kUnsafe;
  if (info) info->serverText = threatName;
  if (code != verdict::kClean && code != verdict::kInfected && !*cleaned && code != verdict::kGrayware) {
    const std::string& label = NvLocalisedText(
        nvavsd::suspicion::IsDisallowedFileInArchive(threatName) ? kTextDisallowedLabel : kTextSuspiciousLabel);
    threatName = threatName.empty() ? label : label + " ('" + threatName + "')";
  }
  return S_OK;
}

std::string MailboxNameOfUrl(const std::string& url) {
  if (!StartsWithNoCase(url, "/MBX/")) return "";
  const std::string rest = url.substr(5);
  return rest.substr(0, rest.find('/'));
}

int32_t CFTRWrap4Stream::GetPosition(uint32_t* position) {
  if (position) *position = 0;
  LONG at = 0;
  if (!m_stream || !position || FAILED(m_stream->get_Position(at))) return 14;
  *position = static_cast<uint32_t>(at);
  return 0;
}

int32_t CFTRWrap4Stream::Seek(int32_t offset, uint16_t origin) {
  if (!m_stream) return 15;
  LONG base = 0, size = 0;
  if (origin > 2 || FAILED(m_stream->get_Size(size))) return 15;
  if (origin == 1 && FAILED(m_stream->get_Position(base))) return 15;
  if (origin == 2) base = size;
  // Never past the end: moving there would grow the attachment.
  const int64_t target = static_cast<int64_t>(base) + offset;
  if (target < 0 || target > size) return 15;
  return FAILED(m_stream->put_Position(static_cast<LONG>(target))) ? 15 : 0;
}

int32_t CFTRWrap4Stream::GetSize(uint32_t* size) {
  if (size) *size = 0;
  LONG value = 0;
  if (!m_stream || !size || FAILED(m_stream->get_Size(value))) return 13;
  *size = static_cast<uint32_t>(value);
  return 0;
}

int32_t CFTRWrap4Stream::Read(void* buffer, uint32_t count, uint32_t* read) {
  if (read) *read = 0;
  if (!m_stream || !buffer || !read) return 7;
  LONG type = adTypeBinary;
  Variant data;
  if (FAILED(m_stream->get_Type(type)) || type != adTypeBinary || FAILED(m_stream->Read(static_cast<LONG>(count), data)))
    return 7;
  if (const std::vector<uint8_t>* bytes = data.Bytes()) {
    const size_t n = std::min<size_t>(bytes->size(), count);
    std::memcpy(buffer, bytes->data(), n);
    *read = static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace velmoran::ods
