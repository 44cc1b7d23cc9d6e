#pragma once
// One object of a stored message (a text body or an attachment, as an ADO
// stream) sent to the scan server: the request the scan client drives
// (Stream_ScanReq, the scan client's SM_CONTEXT_IF), its option text, the
// verdict with the quarantine of the object, and the stream wrapper through
// which file-type recognition reads an attachment.
//
// Verdicts are the scan client's result codes: 0 clean, 1 infected, 2 cured,
// 3 replaced, 4 suspicious, 5 unsafe, 6 grayware, anything else an error.
// A text stream goes out as UTF-8 read piecewise (size + 127 characters per
// read, the rest carried over); a cleaned text comes back as 8-bit text and
// is written into the body as text, a cleaned binary object over the
// stream. Quarantine acts once per request, on the first verdict; its
// failure is left in the info (quarantineFailure) for the caller, who then
// keeps the object.
//
// Ownership: a SCAN_STREAM_INFO and the stream belong to the caller and
// outlive the request; a request lives for one HrScanADOStream call on the
// calling thread. The quarantine call and the scan call are the hooks of
// ScanHooks (the process-wide quarantine client and scan client unless a
// test gives its own); both guard themselves. Texts are UTF-8.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/kobj/kobj.h"
#include "platform/types.h"
#include "scan-client/filetype/ftr.h"
#include "scan-client/manager/scan_request_options.h"
#include "scan-client/manager/sm_context.h"
#include "standins/exchange/store/ado_stream.h"

namespace velmoran::ods {

// Verdicts: the scan client's result codes.
namespace verdict = scanclient::result;

// Extra characters read per text chunk (a character may take several bytes).
constexpr uint32_t kTextReadSlack = 127;

// Decides whether a verdict leads to quarantine (ScanStmQuarantineCallback).
class IScanStreamQuarantine {
 public:
  virtual ~IScanStreamQuarantine() = default;
  // 0: quarantine the object; 1: do not. `reason` may be changed.
  virtual uint32_t NeedQuarantine(int32_t result, const std::string& threatName, int& reason) = 0;
};

// The object quarantined from its stream: `texts` are object name, sender,
// recipient, subject, mailbox name and item URL; the quarantine id comes back
// as text.
using QuarantineCall = std::function<HRESULT(exchange::ado::Stream* stream, const char* const* texts, int reason,
                                             const char* details, std::string& quarantineId)>;
using ScanCall = HRESULT (*)(scanclient::SM_CONTEXT_IF* context, HANDLE stopEvent, int32_t* result, std::string* text);

// The services a scan reaches; empty ones take the process's own.
struct ScanHooks {
  ScanCall scan = nullptr;  // the scan client's zbsm_ScanContent
  QuarantineCall quarantine;  // the quarantine client's QuarantineADOAttachment
};

struct SCAN_STREAM_INFO {
  std::string objectName;
  std::string sender;
  std::string recipient;
  std::string subject;
  std::string itemUrl;
  uint32_t attemptToDisinfect = 0;
  HANDLE stopEvent = nullptr;
  uint32_t maxMimeDepth = 0;
  uint32_t heuristics = 0;
  scanclient::GreywareCheck graywareMode = scanclient::GreywareCheck::kOff;
  const scanclient::ScanRequestOptions* archiveOptions = nullptr;  // the task's archive options
  // The whole item under the walk: scanclient::WholeMailOptions instead of
  // the object's options (the engines' own mail, archive and encoding
  // parsing), grayware looked for unless graywareMode is off.
  bool wholeItem = false;
  IScanStreamQuarantine* quarantine = nullptr;
  const ScanHooks* hooks = nullptr;
  // Set by the request when a quarantine the verdict asked for failed: the
  // object then has no copy and must stay where it is.
  HRESULT quarantineFailure = S_OK;
  // Set by a scan: the verdict's text as the server gave it, before a
  // suspicion's label is put round it (what the suspicion texts are
  // recognised by).
  std::string serverText;
};

// Puts `stream` into the quarantine as the object `info` names (its hook or
// the quarantine client); the quarantine id in `quarantineId`.
HRESULT QuarantineStream(const SCAN_STREAM_INFO& info, exchange::ado::Stream* stream, int reason,
                         const std::string& details, std::string& quarantineId);

class Stream_ScanReq final : public scanclient::SM_CONTEXT_IF {
 public:
  Stream_ScanReq() = default;
  Stream_ScanReq(const Stream_ScanReq&) = delete;
  Stream_ScanReq& operator=(const Stream_ScanReq&) = delete;

  const char* GetObjectName() override;
  const char* GetLogName() override;
  const char* GetContextText() override;
  uint32_t GetScanFlags(uint32_t* value1, uint32_t* value2) override;
  const char* GetScanOptions() override;
  HRESULT ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) override;
  HRESULT NewStream() override;
  HRESULT WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) override;
  void Quarantine(int32_t result, const char* text, const char* server) override;
  void SetInteractionData(const char* server) override;

  exchange::ado::Stream* m_stream = nullptr;
  SCAN_STREAM_INFO* m_info = nullptr;
  std::string m_objectName, m_sender, m_recipient, m_subject, m_itemUrl;
  std::string m_serverName;
  std::string m_threatName;
  LONG m_streamType = exchange::ado::adTypeBinary;
  std::string m_carry;
  // A cleaned text body as it comes back (8-bit), written at the last call.
  std::string m_returnedText;
  int32_t m_result = 0;
  bool m_quarantineDone = false;
  std::string m_quarantineId;
  std::string m_options;
  std::string m_placeholder;
};

// Fills the request for one object; its options are the info's MIME depth,
// heuristics and grayware check (0 without an info) and its archive options.
void BuildScanOptions(Stream_ScanReq& request, exchange::ado::Stream* stream, SCAN_STREAM_INFO* info);

// Scans one stream. cleaned, infected and suspicious must not be null
// (E_INVALIDARG).
HRESULT HrScanADOStream(exchange::ado::Stream* stream, SCAN_STREAM_INFO* info, std::string& threatName,
                        int32_t& result, bool* cleaned, bool* infected, bool* suspicious, std::string& serverName,
                        std::string& quarantineId);

// The mailbox an item URL names: the text after "/MBX/" (any case) up to the
// next "/", empty without that prefix.
std::string MailboxNameOfUrl(const std::string& url);

// File-type recognition's view of a stream (not owned).
class CFTRWrap4Stream final : public scanclient::FTR_EXTERNAL_IF {
 public:
  explicit CFTRWrap4Stream(exchange::ado::Stream* stream) : m_stream(stream) {}
  int32_t GetPosition(uint32_t* position) override;
  int32_t Seek(int32_t offset, uint16_t origin) override;
  int32_t GetSize(uint32_t* size) override;
  int32_t Read(void* buffer, uint32_t count, uint32_t* read) override;

 private:
  exchange::ado::Stream* m_stream;
};

}  // namespace velmoran::ods
