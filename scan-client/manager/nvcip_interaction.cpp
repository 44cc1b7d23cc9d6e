#include "scan-client/manager/nvcip_interaction.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "foundation/trace/trace.h"
#include "lib/scan/protocol/result_keywords.h"
#include "lib/scan/protocol/scip_messages.h"
#include "platform/timers/clock.h"
#include "scan-client/channel/nvcipc.h"
#include "scan-client/manager/scan_manager.h"
#include "scan-client/manager/scan_request_options.h"

namespace velmoran::scanclient {

// The client reports the wire's results as they come.
static_assert(result::kClean == nvavsd::scip::SRC_VALID && result::kInfected == nvavsd::scip::SRC_INFECTED &&
              result::kDisinfected == nvavsd::scip::SRC_CURED && result::kReplaced == nvavsd::scip::SRC_REPLACED &&
              result::kSuspicious == nvavsd::scip::SRC_SUSPICIOUS && result::kUnsafe == nvavsd::scip::SRC_UNSAFE &&
              result::kGrayware == nvavsd::scip::SRC_GREYWARE);

namespace nc = velmoran::nvcipc;

namespace {

constexpr const char* kModule = "nvcip";
constexpr size_t kComputerNameMax = 15;

bool IsSet(HANDLE event) { return event && plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

// A library code (or 17 when it reports none) as a status.
HRESULT LibraryFailure(int32_t fallback = nc::NVCIP_E_TRANSACTION_HANDLE) {
  int32_t code = nc::nvcipGetLastError();
  return NvcipStatus(code ? code : fallback);
}

// Finds `needle` in `hay` without regard to case; npos when absent.
size_t FindNoCase(const std::string& hay, const char* needle, size_t from = 0) {
  size_t n = std::strlen(needle);
  if (n == 0 || hay.size() < n) return std::string::npos;
  for (size_t i = from; i + n <= hay.size(); ++i) {
    if (strncasecmp(hay.data() + i, needle, n) == 0) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string ComputerName() {
  static std::mutex lock;
  static std::string name;
  std::lock_guard<std::mutex> g(lock);
  if (name.empty()) {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) == 0) name.assign(buf, strnlen(buf, kComputerNameMax));
  }
  return name;
}

// ---- NVcipInteraction ----

NVcipInteraction::NVcipInteraction(uint16_t clientType, const char* servers, const char* defaultService)
    : m_clientType(clientType),
      m_servers(servers ? servers : ""),
      m_defaultService(defaultService ? defaultService : ""),
      m_displayName(m_servers + " [defport: " + m_defaultService + "]") {}

NVcipInteraction::~NVcipInteraction() {
  if (IsConnected()) Stop();
  static const char* const kNames[kCounterCount] = {
      "Total files processed:                 ", "Total kilobytes processed:             ",
      "Total files sent to the server:        ", "Total files received from the server:  ",
      "Total files scanned by the server:     ", "Total files found infected:            ",
      "Total files disinfected by the server: ", "Total files failed to scan:            "};
  for (int i = 0; i < kCounterCount; ++i) {
    NVTRACE(kModule, TRACE_INFO, 3, "%s%lu\n", kNames[i], static_cast<unsigned long>(m_counters[i].load()));
  }
}

LONG NVcipInteraction::AddRef() { return ++m_refs; }

LONG NVcipInteraction::Release() {
  LONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

uint16_t NVcipInteraction::Start(HANDLE stopEvent, int32_t* code) {
  if (IsConnected()) Stop();
  nc::NVCIP_INTERACTION block;
  block.clientType = m_clientType;
  const std::string computer = ComputerName();
  block.computerName = computer.c_str();
  block.servers = m_servers.c_str();
  block.defaultService = m_defaultService.c_str();
  uint16_t handle = nc::nvcipStartInteractionEx(this, &block);
  if (handle == nc::kNoClient) {
    int32_t err = nc::nvcipGetLastError();
    NVTRACE(kModule, TRACE_ERROR, 1, "nvcipStartInteractionEx() FAILED with error %d\n", err);
    if (code) *code = err;
    return handle;
  }
  m_client = handle;
  int32_t rc = WaitForInteractionReady(stopEvent);
  if (code) *code = rc;
  return handle;
}

int32_t NVcipInteraction::WaitForInteractionReady(HANDLE stopEvent) {
  uint16_t handle = m_client.load();
  if (handle == nc::kNoClient) return nc::NVCIP_E_CLIENT_HANDLE;
  uint64_t end = plat::TickCount64() + kReadyLimitMs;
  int32_t rc = nc::NVCIP_E_WAIT_TIMEOUT;
  while (rc == nc::NVCIP_E_WAIT_TIMEOUT && plat::TickCount64() < end) {
    if (IsSet(stopEvent)) break;
    rc = nc::nvcipWaitForInteractionReady(handle, kReadySliceMs);
  }
  if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "nvcipWaitForInteractionReady() FAILED with error: %d\n", rc);
  return rc;
}

int32_t NVcipInteraction::Stop() {
  uint16_t handle = m_client.exchange(nc::kNoClient);
  int32_t rc = 0;
  if (handle != nc::kNoClient) {
    rc = nc::nvcipStopInteraction(handle);
    if (rc != 0) NVTRACE(kModule, TRACE_ERROR, 1, "nvcipStopInteraction() FAILED with error %d\n", rc);
  }
  NVTRACE(kModule, TRACE_INFO, 3, "Stopped interaction with '%s'\n", m_displayName.c_str());
  return rc;
}

// ---- NVcipTransaction ----

NVcipTransaction::~NVcipTransaction() {
  if (m_transaction) stop_transaction(true);
  SetClnt(nullptr);
}

void NVcipTransaction::SetClnt(NVcipInteraction* interaction) {
  if (interaction) interaction->AddRef();
  NVcipInteraction* old = m_interaction;
  m_interaction = interaction;
  if (old) old->Release();
}

bool NVcipTransaction::Stopping() const { return IsSet(m_stopEvent); }

HRESULT NVcipTransaction::Stopped() const {
  NVTRACE(kModule, TRACE_INFO, 3, "m_stop_evt is signaled\n");
  return NvcipStatus(nc::NVCIP_E_ABORTED);
}

void NVcipTransaction::CheckCapabilities(SM_CONTEXT_IF* context, HANDLE stopEvent, const char* objectName,
                                         const char* firstText, const char* secondText, uint32_t flags,
                                         uint32_t value1, uint32_t value2) {
  m_context = context;
  m_stopEvent = stopEvent;
  m_objectName = objectName && *objectName ? objectName : "unknown";
  m_firstText = firstText ? firstText : " ";
  m_secondText = secondText ? secondText : " ";
  m_scanType = static_cast<uint16_t>(flags & SM_SCAN_TYPE_MASK);
  m_value1 = static_cast<uint16_t>(value1);
  m_value2 = static_cast<uint16_t>(value2);
  m_virus = (flags & SM_FLAG_VIRUS) != 0 || (flags & SM_FLAG_CHECKS) == 0;
  m_spam = (flags & SM_FLAG_SPAM) != 0;
  m_vod = (flags & SM_FLAG_VOD) != 0;
  m_reportTests = (flags & SM_FLAG_REPORT_SPAM_TESTS) != 0;
  uint16_t version = AppliedVersion();
  if (version < 0x106 && (m_spam || m_vod)) {
    m_spam = m_vod = false;
    NVTRACE(kModule, TRACE_WARNING, 2, "m_detect_UCE/m_detect_VOD switched OFF due to NVCIP Ver. %d.%d\n",
            version >> 8, version & 0xFF);
  }
}

HRESULT NVcipTransaction::ScanContent(int32_t* result, std::string* text) {
  if (!m_context || !m_interaction || !result || !text) return E_INVALIDARG;
  *result = result::kError;
  text->clear();
  NVTRACE(kModule, TRACE_INFO, 4, "m_detect_VIRUSES=%d, m_detect_UCE=%d, m_detect_VOD=%d\n", m_virus ? 1 : 0,
          m_spam ? 1 : 0, m_vod ? 1 : 0);
  if (!m_virus && !m_spam && !m_vod) {
    NVTRACE(kModule, TRACE_INFO, 4, "Nothing to do...\n");
    *result = result::kClean;
    return S_OK;
  }
  HRESULT hr = S_OK;
  m_timedOut = false;
  try {
    bool empty = false;
    hr = is_empty_stream(&empty);
    if (FAILED(hr)) return hr;
    if (empty) {
      NVTRACE(kModule, TRACE_INFO, 4, "bEmptyStream...\n");
      *result = result::kClean;
      return S_OK;
    }
    hr = start_transaction();
    if (SUCCEEDED(hr) && m_spam && !m_virus && !m_vod && !ReadInteractionData()) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Sorry but spam checking can not be performed!\n");
      *result = result::kClean;
    } else if (SUCCEEDED(hr)) {
      hr = send_stream();
      if (SUCCEEDED(hr)) hr = get_result(result, text);
      if (FAILED(hr) || *result == result::kError) {
        NVTRACE(kModule, TRACE_ERROR, 1, "get_result() Failed : 0x%08X, SRC_ERROR=%d, '%s'\n",
                static_cast<unsigned>(hr), *result, text->c_str());
      } else if (*result >= result::kInfected && *result <= result::kGrayware) {
        // Content comes back only for a scan that asked for disinfection.
        const bool cleaned = *result == result::kDisinfected || *result == result::kReplaced;
        if (cleaned && m_scanType != SM_SCAN_TYPE_DISINFECT) *result = result::kInfected;
        m_context->Quarantine(*result, text->c_str(), m_serverName.c_str());
        if (*result == result::kDisinfected || *result == result::kReplaced) {
          HRESULT rr = recv_stream();
          if (FAILED(rr)) {
            NVTRACE(kModule, TRACE_ERROR, 1, "recv_stream() Failed : 0x%08X, result - SRC_INFECTED\n",
                    static_cast<unsigned>(rr));
            *result = result::kInfected;
          }
        }
      }
    }
  } catch (...) {
    hr = E_FAIL;
  }
  if (m_transaction) stop_transaction(FAILED(hr));
  if (m_timedOut) {
    NVTRACE(kModule, TRACE_WARNING, 2, "bTimeoutError - Sleep for 2 minutes\n");
    bool stopped = m_stopEvent ? plat::WaitForSingle(m_stopEvent, kTimeoutPauseMs) == WAIT_OBJECT_0
                               : (plat::SleepMs(kTimeoutPauseMs), false);
    if (stopped) return Stopped();
  }
  return hr;
}

HRESULT NVcipTransaction::start_transaction() {
  if (m_transaction) stop_transaction(true);
  if (!m_interaction || !m_interaction->IsConnected()) return NVCIP_S_NOT_VALID_CLIENT;
  if (!m_context) return E_INVALIDARG;
  m_options.clear();
  if (AppliedVersion() >= 0x105) {
    const char* own = m_context->GetScanOptions();
    bool hasOwn = own && *own;
    if (m_spam || hasOwn) {
      ScanRequestOptions client;
      client.virusCheck = m_virus;
      if (m_spam) {
        client.spamCheck = true;
        if (m_reportTests) client.reportSpamTests = true;
      }
      client.suspectMalformedMails = false;
      client.suspectPartialMails = false;
      m_options = EncodeScanOptions(client);
      if (hasOwn) {
        m_options += ' ';
        m_options += own;
      }
      NVTRACE(kModule, TRACE_INFO, 4, "transaction.metadata: '%s')\n", m_options.c_str());
    }
  }
  nc::NVCIP_TRANSACTION block;
  block.objectName = m_objectName.c_str();
  block.scanType = m_scanType;
  block.requestValue1 = m_value1;
  block.returnMode = m_scanType == SM_SCAN_TYPE_DISINFECT ? 3 : 0;
  block.firstText = m_firstText.c_str();
  block.secondText = m_secondText.c_str();
  block.requestValue2 = m_value2;
  block.optionLength = m_options.empty() ? 0 : static_cast<uint32_t>(m_options.size() + 1);
  block.options = m_options.empty() ? nullptr : m_options.c_str();
  block.userContext = this;
  uint16_t client = m_interaction->Handle();
  m_transaction = nc::nvcipStartTransactionEx(client, &block);
  if (m_transaction) {
    nc::nvcipGetTransactionInformation(m_transaction, nc::NVCIP_INFO_SERVER_NAME, m_serverName);
    NVTRACE(kModule, TRACE_INFO, 4, "nvcipStartTransactionEx(hClnt=%u) succeeded, hTrans %u on server '%s'\n",
            client, m_transaction, m_serverName.c_str());
    return S_OK;
  }
  int32_t err = nc::nvcipGetLastError();
  if (err == 0) err = nc::NVCIP_E_TRANSACTION_HANDLE;
  NVTRACE(kModule, TRACE_ERROR, 1, "nvcipStartTransactionEx(hClnt=%u) failed, error %u\n", client,
          static_cast<unsigned>(err));
  return NvcipStatus(err);
}

HRESULT NVcipTransaction::stop_transaction(bool drop) {
  uint32_t handle = m_transaction;
  m_transaction = 0;
  if (!handle) return S_OK;
  if (m_interaction && !m_interaction->IsConnected()) {
    NVTRACE(kModule, TRACE_INFO, 4, "Parent interaction has been closed...\n");
  }
  // The library keeps the transaction until it is ended, also when its
  // interaction has gone.
  if (drop) {
    nc::nvcipDropTransaction(handle);
    plat::SleepMs(20);
  }
  int32_t rc = nc::nvcipEndTransaction(handle);
  if (rc != 0) {
    NVTRACE(kModule, TRACE_WARNING, 2, "Error %d occurred while nvcipEndTransaction()\n", rc);
    if (rc == nc::NVCIP_E_IN_PROGRESS) {
      if (int32_t d = nc::nvcipDropTransaction(handle); d != 0) {
        NVTRACE(kModule, TRACE_WARNING, 2, "Error %d occurred while nvcipDropTransaction()\n", d);
      }
      plat::SleepMs(10);
      rc = nc::nvcipEndTransaction(handle);
    }
  }
  return rc == 0 ? S_OK : NvcipStatus(rc);
}

HRESULT NVcipTransaction::is_empty_stream(bool* empty) {
  uint8_t probe[8];
  uint32_t read = 0;
  HRESULT hr = m_context->ReadStream(0, probe, sizeof(probe), &read);
  if (FAILED(hr)) return hr;
  *empty = read == 0;
  return S_OK;
}

HRESULT NVcipTransaction::send_stream() {
  std::vector<uint8_t> block(kStreamBlock);
  uint32_t offset = 0;
  for (;;) {
    if (Stopping()) return Stopped();
    uint32_t read = 0;
    HRESULT hr = m_context->ReadStream(offset, block.data(), kStreamBlock, &read);
    if (FAILED(hr)) return hr;
    read = std::min(read, kStreamBlock);
    bool last = read < kStreamBlock;
    m_interaction->Count(NVcipInteraction::kKilobytesProcessed, read / 1024);
    for (uint32_t sent = 0; sent < read;) {
      int32_t n = nc::nvcipSendChunk(m_transaction, block.data() + sent, read - sent);
      if (n < 0) return LibraryFailure();
      sent += static_cast<uint32_t>(n);
    }
    offset += read;
    if (last) break;
  }
  if (int32_t rc = nc::nvcipSendChunk(m_transaction, nullptr, 0); rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "nvcipSendChunk() Failed : %d\n", rc);
    return NvcipStatus(rc);
  }
  NVTRACE(kModule, TRACE_INFO, 4, "send_stream(0x%08X) -> %u bytes were sent\n", m_transaction, offset);
  return S_OK;
}

HRESULT NVcipTransaction::recv_stream() {
  HRESULT hr = m_context->NewStream();
  if (FAILED(hr)) return hr;
  std::vector<uint8_t> block(kStreamBlock);
  uint32_t offset = 0;
  for (;;) {
    if (Stopping()) return Stopped();
    int32_t n = nc::nvcipReceiveChunk(m_transaction, block.data(), kStreamBlock);
    if (n < 0) {
      HRESULT e = LibraryFailure();
      NVTRACE(kModule, TRACE_ERROR, 1, "nvcipReceiveChunk() Failed : %d\n", NvcipCode(e));
      return e;
    }
    if (n == 0) break;
    for (uint32_t done = 0; done < static_cast<uint32_t>(n);) {
      uint32_t written = 0;
      hr = m_context->WriteStream(offset, block.data() + done, static_cast<uint32_t>(n) - done, &written);
      if (FAILED(hr)) return hr;
      if (written == 0) return E_FAIL;
      done += written;
      offset += written;
    }
  }
  uint32_t written = 0;
  hr = m_context->WriteStream(offset, nullptr, 0, &written);
  if (FAILED(hr)) return hr;
  NVTRACE(kModule, TRACE_INFO, 4, "recv_stream(0x%08X) -> %u bytes were received\n", m_transaction, offset);
  return S_OK;
}

HRESULT NVcipTransaction::get_result(int32_t* result, std::string* text) {
  *result = result::kError;
  text->clear();
  if (!m_transaction) return NvcipStatus(nc::NVCIP_E_TRANSACTION_HANDLE);
  int32_t code = 0;
  const uint64_t limitMs = static_cast<uint64_t>(ResultTimeLimitSec()) * 1000;
  const uint64_t start = plat::TickCount64();
  int32_t rc = nc::NVCIP_E_WAIT_TIMEOUT;
  while (plat::TickCount64() - start < limitMs) {
    uint64_t left = limitMs - (plat::TickCount64() - start);
    rc = nc::nvcipWaitForResult(m_transaction, static_cast<uint32_t>(std::min<uint64_t>(left, kResultSliceMs)));
    if (rc != nc::NVCIP_E_WAIT_TIMEOUT) break;
    if (Stopping()) return Stopped();
  }
  if (rc == nc::NVCIP_E_WAIT_TIMEOUT) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Timeout limit was atchived...\n");
    m_timedOut = true;
    *text = "Scan timeout";
    code = kScanFailedCode;
  } else if (rc != 0) {
    // The connection ended or the transaction failed: nothing of it is used.
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't obtain the result, rc=%d\n", rc);
    code = rc;
  } else {
    uint32_t size = std::min(nc::nvcipGetResultSize(m_transaction), kMaxResultText);
    std::vector<char> buffer(std::max<uint32_t>(size, 256) + 1);
    int32_t r = nc::nvcipGetResult(m_transaction, buffer.data(), static_cast<uint32_t>(buffer.size()));
    std::string got(buffer.data());
    if (r == -1) {
      int32_t err = nc::nvcipGetLastError();
      code = err ? err : nc::NVCIP_E_RECEIVE;
      NVTRACE(kModule, TRACE_ERROR, 1, "Error %d occurred while nvcipGetResult()\n", code);
    } else if (r < result::kClean || r > result::kGrayware) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Bad SCIP result received=%d\n", r);
      r = result::kError;
      if (code == 0) code = nc::NVCIP_E_RECEIVE;
    }
    *result = r;
    if (r == result::kError) code = kScanFailedCode;
    if (code == 0 || r == result::kError) {
      *text = got;
      size_t at = FindNoCase(*text, std::string(nvavsd::result_keyword::kSpamCheck).c_str());
      if (at != std::string::npos && !m_rulebasePrefix.empty()) text->insert(at, m_rulebasePrefix);
    }
  }
  if (m_timedOut) *result = result::kError;
  HRESULT hr = code == 0 ? S_OK : NvcipStatus(code);
  NVTRACE(kModule, TRACE_INFO, 4, "END OF SCANNING rc=0x%08X result=%d\n", static_cast<unsigned>(hr), *result);
  return hr;
}

bool NVcipTransaction::ReadInteractionData() {
  if (!m_interaction || !m_transaction) return false;
  std::string server;
  if (nc::nvcipGetTransactionInformation(m_transaction, nc::NVCIP_INFO_SERVER_NAME, server) != 0) return false;
  std::string data;
  nc::nvcipGetInteractionData(m_interaction->Handle(), server.c_str(), data);
  NVTRACE(kModule, TRACE_INFO, 4, "Interaction data for '%s' is %u bytes long.\n", server.c_str(),
          static_cast<unsigned>(data.size()));
  return ReadSupport(data, m_rulebasePrefix);
}

bool ReadSupport(const std::string& data, std::string& rulebasePrefix) {
  size_t support = FindNoCase(data, "Support:");
  if (support == std::string::npos) return false;
  size_t lineEnd = data.find('\n', support);
  NVTRACE(kModule, TRACE_INFO, 4, "Support: '%s'\n",
          data.substr(support, lineEnd == std::string::npos ? std::string::npos : lineEnd - support).c_str());
  if (FindNoCase(data, nvavsd::scan_option::kSpamCheck, support) == std::string::npos) {
    NVTRACE(kModule, TRACE_INFO, 4, "spam-check DOES NOT exist\n");
    return false;
  }
  const char* key = "SPAM-RULEBASE-VERSION:";
  size_t at = FindNoCase(data, key, support);
  if (at != std::string::npos) {
    size_t p = at + std::strlen(key);
    while (p < data.size() && data[p] == ' ') ++p;
    size_t e = p;
    while (e < data.size() && data[e] != ' ' && data[e] != '\r' && data[e] != '\n') ++e;
    if (e > p) rulebasePrefix = nvavsd::result_keyword::DatabaseVersion(data.substr(p, e - p)) + ' ';
  }
  return true;
}

}  // namespace velmoran::scanclient
