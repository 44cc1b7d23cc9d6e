#include "scan-server/scan/scan_request.h"

#include <strings.h>

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/result_keywords.h"
#include "platform/timers/clock.h"

namespace nvavsd {

using namespace scip;

namespace {

constexpr const char* kScanRequestModule = "scanreqs";
constexpr int32_t kGraywareScanDefault = 1;

std::atomic<GraywareScanReader> g_graywareScanReader{nullptr};
std::atomic<uint32_t> g_requestCounter{0};

int32_t GraywareScanSetting() {
  GraywareScanReader reader = g_graywareScanReader.load();
  return reader ? reader() : kGraywareScanDefault;
}

std::string TrimSpace(const std::string& s) { return std::string(Trimmed(s, TrimSet::Ascii)); }

void Append(std::string& line, const std::string& item) {
  if (item.empty()) return;
  if (!line.empty()) line += ' ';
  line += item;
}

using ReadGuard = NvReadGuard;
using WriteGuard = NvWriteGuard;

}  // namespace

void SetGraywareScanReader(GraywareScanReader reader) { g_graywareScanReader.store(reader); }

uint32_t ScanClockSeconds() {
  auto since = plat::WallNow().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint32_t NextScanRequestId() {
  uint32_t id;
  do {
    id = g_requestCounter.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

FScanRequest::FScanRequest(uint32_t id) : m_id(id) {}

FScanRequest::~FScanRequest() = default;

void FScanRequest::setResult(uint32_t code) {
  uint32_t old = m_result.exchange(code);
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "FScanRequest::setResult(0x%lX -> 0x%lX)", static_cast<unsigned long>(old),
          static_cast<unsigned long>(code));
}

uint32_t FScanRequest::setTimeout(uint32_t seconds, uint32_t arrivedAt) {
  m_timeout = seconds;
  m_deadline = (arrivedAt ? arrivedAt : ScanClockSeconds()) + seconds;
  return m_deadline;
}

bool FScanRequest::isTimedOut() {
  if (m_result.load() == NVAVS_SRC_TIMEOUT) return true;
  if (ScanClockSeconds() > m_deadline) {
    setResult(NVAVS_SRC_TIMEOUT);
    return true;
  }
  return false;
}

bool FScanRequest::alert(uint32_t action, uint32_t flags, const char* text) {
  const bool greyware = (flags & kDetectionGreyware) != 0;
  const bool extraFlag = (flags & kDetectionMsgExtra) != 0;
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "action=%u, flags=0x%X (bGreyware=%d, bMsgExtra=%d)", action, flags,
          greyware ? 1 : 0, extraFlag ? 1 : 0);
  if (greyware) {
    const uint32_t current = m_result.load();
    if (current == NVAVS_SRC_INFECTED || current == NVAVS_SRC_DISINFECTED) {
      NVTRACE(kScanRequestModule, TRACE_INFO, 5, "Skip. NVAVS_SRC_INFECTED/NVAVS_SRC_DISINFECTED already set");
      return false;
    }
    if (!m_options.greywareCheck()) {
      NVTRACE(kScanRequestModule, TRACE_INFO, 5, "Skip. CheckForGrayware scanoption isn't set");
      return false;
    }
    if (GraywareScanSetting() == 0) {
      NVTRACE(kScanRequestModule, TRACE_INFO, 5, "Skip. GraywareScanning is switched off");
      return false;
    }
  }

  const std::string whole = text ? text : "";
  m_alert.clear();
  m_alert_extra.clear();
  size_t first = extraFlag ? whole.find('\x01') : std::string::npos;
  size_t second = first == std::string::npos ? std::string::npos : whole.find('\x01', first + 1);
  if (second != std::string::npos) {
    m_alert = whole.substr(first + 1, second - first - 1);
    size_t third = whole.find('\x01', second + 1);
    m_alert_extra = whole.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  } else {
    m_alert = whole;
  }
  m_alert = TrimSpace(m_alert);
  m_alert_extra = TrimSpace(m_alert_extra);
  static constexpr char kNotAVirus[] = "not-a-virus:";
  constexpr size_t kPrefixLen = sizeof(kNotAVirus) - 1;
  if (m_alert.size() >= kPrefixLen && strncasecmp(m_alert.c_str(), kNotAVirus, kPrefixLen) == 0) {
    m_alert.erase(0, kPrefixLen);
  }

  uint32_t code = greyware ? NVAVS_SRC_GREYWARE : (action == 1 ? NVAVS_SRC_DISINFECTED : NVAVS_SRC_INFECTED);
  m_result.store(code);
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "m_result = 0x%lX", static_cast<unsigned long>(code));
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "m_alert = '%s'", DebugEscaped(m_alert).c_str());
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "m_alert_extra = '%s'", DebugEscaped(m_alert_extra).c_str());
  return true;
}

int32_t FScanRequest::setSpamLevel(int32_t level) {
  if (level >= 0 && level > m_spam_level) m_spam_level = level;
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "FScanRequest::setSpamLevel(%u) -> %u", static_cast<unsigned>(level),
          static_cast<unsigned>(m_spam_level));
  return m_spam_level;
}

void FScanRequest::addSpamTestsStr(const char* text) {
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "FScanRequest::addSpamTestsStr('%s')",
          DebugEscaped(text ? text : "").c_str());
  if (!text || !*text) return;
  if (m_spam_tests.capacity() < 512) m_spam_tests.reserve(512);
  if (!m_spam_tests.empty()) m_spam_tests += ',';
  m_spam_tests += text;
}

void FScanRequest::terminate() {
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "FScanRequest::terminate()");
  setResult(NVAVS_SRC_FAILED);
}

void FScanRequest::finishVirusScan() {
  if (!m_options.get(&ScanOptionValues::virusCheck)) return;
  if (m_result.load() == NVAVS_SRC_GREYWARE && !m_alert.empty() && !m_alert_extra.empty()) {
    m_alert += ' ';
    m_alert += m_alert_extra;
  }
  m_virus_check_keyword = result_keyword::VirusCheck(m_alert);
}

int32_t FScanRequest::buildKeywordLine(const ClassificationOutcome& outcome) {
  std::string line;
  Append(line, m_alert);
  Append(line, m_virus_check_keyword);
  if (outcome.succeeded && m_options.get(&ScanOptionValues::ctRefid))
    Append(line, result_keyword::RefId(outcome.refId));
  if (outcome.succeeded && m_options.get(&ScanOptionValues::vod)) {
    Append(line, result_keyword::Vod(static_cast<uint32_t>(outcome.threatLevel < 0 ? 0 : outcome.threatLevel)));
  }
  int32_t written = -1;
  if (m_options.get(&ScanOptionValues::spamCheck) && outcome.spamChecking && m_spam_level >= 0) {
    Append(line, result_keyword::SpamCheck(m_spam_level));
    written = m_spam_level;
    if (m_options.get(&ScanOptionValues::reportSpamTests)) line += ' ' + result_keyword::SpamTests(m_spam_tests);
  }
  m_alert = line;
  if (outcome.succeeded && m_options.get(&ScanOptionValues::vod) && outcome.threatLevel > 0) {
    if (outcome.threatLevel == 3) {
      m_alert = "Email.0Day.Malware";
      setResult(NVAVS_SRC_INFECTED);
    } else {
      NVTRACE(kScanRequestModule, TRACE_INFO, 3, "SRC_UNSAFE should be returned. vtl=%u",
              static_cast<unsigned>(outcome.threatLevel));
      setResult(NVAVS_SRC_UNSAFE);
    }
  }
  return written;
}

std::string FScanRequest::resultText(bool stepsSucceeded) const {
  if (!m_alert.empty()) return m_alert;
  // A request terminated while an engine still ran ends failed although its
  // steps went through.
  return stepsSucceeded && m_result.load() != NVAVS_SRC_FAILED ? result_keyword::kClean : "Scan failed";
}

uint16_t FScanRequest::wireResult(uint16_t version, bool stepsSucceeded, std::string& statusText) const {
  statusText = resultText(stepsSucceeded);
  uint16_t wire = MapScanResult(m_result.load(), version, statusText);
  return stepsSucceeded ? wire : SRC_ERROR;
}

FScanRequestsMap::FScanRequestsMap() = default;

FScanRequestsMap::~FScanRequestsMap() {
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "Number of the not deleted requests: %d", m_map.count());
}

bool FScanRequestsMap::insert(FScanRequest* request) {
  if (!request) return false;
  WriteGuard guard(m_lock);
  if (m_map.find(request->id())) return false;
  return m_map.insert(request->id(), request) == request;
}

void FScanRequestsMap::remove(FScanRequest* request) {
  if (!request) return;
  NVTRACE(kScanRequestModule, TRACE_INFO, 5, "Removing the request ID=0x%lX from the map...",
          static_cast<unsigned long>(request->id()));
  WriteGuard guard(m_lock);
  if (m_map.find(request->id()) == request) m_map.remove(request->id());
}

FScanRequest* FScanRequestsMap::lookupAndAcquire(uint32_t id) {
  ReadGuard guard(m_lock);
  FScanRequest* request = m_map.find(id);
  if (request) request->enter();
  return request;
}

void FScanRequestsMap::terminate() {
  ReadGuard guard(m_lock);
  for (auto* n = m_map.first(); n; n = m_map.next(n)) {
    NVTRACE(kScanRequestModule, TRACE_INFO, 5, "Terminating request with id=%lu", static_cast<unsigned long>(n->key));
    n->value->terminate();
  }
}

void FScanRequestsMap::destroy() {
  WriteGuard guard(m_lock);
  std::vector<FScanRequest*> requests;
  for (auto* n = m_map.first(); n; n = m_map.next(n)) requests.push_back(n->value);
  for (FScanRequest* request : requests) {
    request->terminate();
    std::this_thread::yield();
    m_map.remove(request->id());
    delete request;
  }
}

int32_t FScanRequestsMap::count() const {
  ReadGuard guard(m_lock);
  return m_map.count();
}

FScanRequestsMap& TheScanRequestsMap() {
  static FScanRequestsMap map;
  return map;
}

}  // namespace nvavsd
