#include "store-scanner/vsapi/scan_request.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/alerts/alerts.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/suspicion_texts.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/scan_request_options.h"
#include "store-scanner/vsapi/alerts.h"
#include "store-scanner/vsapi/item_decisions.h"
#include "store-scanner/vsapi/statistics.h"
#include "store-scanner/vsapi/store_quarantine.h"
#include "store-scanner/vsapi/texts.h"

namespace velmoran::storescan {

namespace {

namespace result = scanclient::result;

constexpr const char* kScanRequestModule = "evsi";
constexpr const char kTopOfStore[] = "/Top Of Information Store";
constexpr const char kPassedThrough[] = "Passed through";

std::mutex g_commitLock;
EVSI2_ScanReq::QuarantineCommit g_commit;

bool ScanRequestIStartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::IEquals(text.substr(0, prefix.size()), prefix);
}

const char* Text(const SPropValue* values, uint32_t index) {
  const char* t = PropText(values, index);
  return t != nullptr && *t != '\0' ? t : nullptr;
}

}  // namespace

std::string BuildScanOptions(const RequestSettings& s, bool realtime) {
  scanclient::ScanRequestOptions o;
  o.virusHeuristics = !realtime && s.heuristics;
  o.maxNestedMime = 1;
  // A mail inside the object (an attached mail whatever its name, a mail in
  // an archive) is opened.
  o.scanMime = true;
  o.scanArchive = s.virusScanInsideArchive != 0;
  const CSettings::StorageGraywareScanningSettings* gray = s.gray.get();
  // A report-only action lets the scan go on past a grayware detection.
  o.greywareCheck = gray == nullptr || !gray->m_Enabled ? scanclient::GreywareCheck::kOff
                    : gray->m_Action == 1               ? scanclient::GreywareCheck::kReportAndContinue
                                                        : scanclient::GreywareCheck::kReport;
  o.maxNestedArchive = s.maxArchiveNestedLevel;
  o.suspectNestedArchive = s.actionOnArchivesExceededNestLevels != 0;
  o.suspectPasswordArchive = s.actionOnPwdProtectedArchives != 0;
  o.archiveIncluded = s.archiveIncluded.m_filter;
  o.archiveExcluded = s.archiveExcluded.m_filter;
  return scanclient::EncodeScanOptions(o);
}

ScanOutcome MapScanResult(int32_t src, const std::string& detectionName,
                          const CSettings::StorageGraywareScanningSettings* gray) {
  switch (src) {
    case result::kInfected: return {1, kReportInfected, kFindingInfection, false};
    case result::kDisinfected:
    case result::kReplaced: return {2, kReportInfected, kFindingInfection, false};
    case result::kSuspicious:
    case result::kUnsafe: return {1, kReportSuspicious, kFindingSuspicious, false};
    case result::kGrayware:
      if (gray != nullptr && gray->m_GraywareExclusionList.Matches(detectionName)) {
        NVTRACE(kScanRequestModule, TRACE_INFO, 3, "Grayware matches exclusion template %s. No virus, no alert.\n",
                gray->m_GraywareExclusionList.m_name.c_str());
        return {0, kReportNone, 0, false};
      }
      if (gray != nullptr && gray->m_Action == 1) return {0, kReportGrayPassed, kFindingGrayware, false};
      if (gray != nullptr && gray->m_Action == 2) return {1, kReportGrayDropped, kFindingGrayware, false};
      return {0, kReportNone, 0, false};
    default: return {0, kReportNone, 0, true};
  }
}

ScanOutcome MapWholeItemResult(int32_t src, const std::string& detectionName,
                               const CSettings::StorageGraywareScanningSettings* gray) {
  if (src >= result::kInfected && src <= result::kReplaced) return {1, kReportInfected, kFindingInfection, false};
  if (src == result::kGrayware && WholeItemGrayware(gray)) return MapScanResult(src, detectionName, gray);
  return {0, kReportNone, 0, true};
}

bool WholeItemGrayware(const CSettings::StorageGraywareScanningSettings* gray) {
  return gray != nullptr && gray->m_Enabled && gray->m_Action == 2;
}

void EVSI2_ScanReq::SetQuarantineCommit(QuarantineCommit commit) {
  std::lock_guard<std::mutex> g(g_commitLock);
  g_commit = std::move(commit);
}

void EVSI2_ScanReq::Assign(EVSI2_ItemInfo* item, const RequestSettings* settings) {
  if (settings == nullptr) return;
  m_item = item;
  m_settings = settings;
  if (item == nullptr || item->values == nullptr) return;
  const SPropValue* values = item->values;
  m_messageType = 0;
  m_graySettings = settings->gray;
  m_options = BuildScanOptions(*settings, item->realtime != 0);
  if (const SPropValue* s = Prop(values, kPropSubject); s && s->lpsz) m_subject = s->lpsz;
  if (item->mailbox) {
    bool prefixed = false;
    if (!item->location.empty()) {
      m_location = "/MBX/" + item->location;
      prefixed = true;
    }
    if (const char* folder = Text(values, kPropFolderName)) {
      std::string_view f = folder;
      if (!(prefixed && ScanRequestIStartsWith(f, kTransportQueueFolder))) {
        if (ScanRequestIStartsWith(f, kTopOfStore)) f.remove_prefix(std::strlen(kTopOfStore));
        m_location.append(f);
      }
    }
  } else {
    m_location = item->location;
  }
  if (const char* sender = Text(values, kPropSenderName)) m_sender = sender;
  if (Prop(values, kPropMailboxName) == nullptr) {
    m_recipients = m_location;
  } else {
    if (const char* to = PropText(values, kPropDisplayTo)) m_recipients = to;
    if (const char* cc = Text(values, kPropDisplayCc)) {
      if (!m_recipients.empty()) m_recipients += "; ";
      m_recipients += cc;
    }
  }
}

void EVSI2_ScanReq::SetWholeItem() {
  m_wholeItem = true;
  const bool heuristics = m_item != nullptr && !m_item->realtime && m_settings != nullptr && m_settings->heuristics;
  m_options = scanclient::EncodeScanOptions(
      scanclient::WholeMailOptions(heuristics, m_settings != nullptr && WholeItemGrayware(m_settings->gray.get())));
}

std::string EVSI2_ScanReq::OrText(const std::string& value, uint32_t textId) {
  return value.empty() ? NvLocalisedText(textId) : value;
}

std::string EVSI2_ScanReq::objectName() const { return OrText(m_item ? m_item->name : std::string(), kTextUnknown); }
std::string EVSI2_ScanReq::sender() const { return OrText(m_sender, kTextNoSender); }
std::string EVSI2_ScanReq::recipients() const { return OrText(m_recipients, kTextNoRecipients); }
std::string EVSI2_ScanReq::subject() const { return OrText(m_subject, kTextUnknown); }
std::string EVSI2_ScanReq::location() const { return OrText(m_location, kTextUntitled); }
std::string EVSI2_ScanReq::serverText() const { return OrText(m_server, kTextUntitled); }
std::string EVSI2_ScanReq::detectionName() const { return OrText(m_detection, kTextUntitled); }
void EVSI2_ScanReq::setDetectionName(const char* name) {
  if (name != nullptr) m_detection = name;
}
std::string EVSI2_ScanReq::quarantineId() const {
  return m_quarantineAttempted ? OrText(m_quarantineId, kTextUnknown) : NvLocalisedText(kTextUnknown);
}

const char* EVSI2_ScanReq::GetObjectName() { return (m_nameOut = objectName()).c_str(); }
const char* EVSI2_ScanReq::GetLogName() { return (m_senderOut = sender()).c_str(); }
const char* EVSI2_ScanReq::GetContextText() { return (m_recipientsOut = recipients()).c_str(); }

uint32_t EVSI2_ScanReq::GetScanFlags(uint32_t* value1, uint32_t* value2) {
  if (value1) *value1 = 0;
  if (value2) *value2 = 1;
  if (m_wholeItem) return scanclient::SM_FLAG_VIRUS;
  if (m_settings == nullptr) return 1;
  return m_settings->virusScanDisinfection != 0 ? 1u : 0u;
}

HRESULT EVSI2_ScanReq::ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) {
  if (m_item == nullptr || m_item->item == nullptr || read == nullptr) return E_FAIL;
  *read = 0;
  if (buffer == nullptr || size == 0) return S_OK;
  HRESULT hr = m_item->item->ReadStream(offset + m_item->oleOffset, buffer, size, read);
  if (FAILED(hr)) return hr;
  *read = std::min(*read, size);
  m_item->contentLength = offset + *read;
  return hr;
}

HRESULT EVSI2_ScanReq::NewStream() {
  if (m_item == nullptr || m_item->item == nullptr) return E_FAIL;
  return m_item->item->NewStream();
}

HRESULT EVSI2_ScanReq::WriteStream(uint32_t offset, const void* data, uint32_t size, uint32_t* written) {
  if (m_item == nullptr || m_item->item == nullptr || written == nullptr) return E_FAIL;
  *written = 0;
  if (data == nullptr || size == 0) return S_OK;
  return m_item->item->WriteStream(offset + m_item->oleOffset, data, size, written);
}

void EVSI2_ScanReq::SetInteractionData(const char* server) {
  if (server != nullptr && *server != '\0') m_server = server;
}

void EVSI2_ScanReq::Quarantine(int32_t type, const char* text, const char* server) {
  if (text != nullptr && *text != '\0') m_infection = text;
  m_detection = m_infection;
  int reason = reason::kInfection;
  switch (type) {
    case result::kError: reason = reason::kScanFailure; break;
    case result::kSuspicious: reason = reason::kSuspicious; break;
    case result::kUnsafe: reason = reason::kUnsafe; break;
    case result::kGrayware: reason = reason::kGrayware; break;
    default: reason = reason::kInfection; break;
  }
  bool quarantine = true;
  const CSettings::StorageGraywareScanningSettings* gray = m_graySettings.get();
  if (type == result::kSuspicious && m_settings != nullptr &&
      (nvavsd::suspicion::IsPasswordProtectedArchive(m_infection) ||
       nvavsd::suspicion::IsExceededNestingLevel(m_infection)) &&
      m_settings->quarantineDroppedArchives == 0)
    quarantine = false;
  if (type == result::kGrayware) {
    if (gray != nullptr && gray->m_Action == 1)
      quarantine = false;
    else if (gray != nullptr && gray->m_GraywareExclusionList.Matches(m_detection))
      quarantine = false;
    size_t blank = m_detection.find(' ');
    if (blank != std::string::npos) m_detection.resize(blank);
  }
  // Only what blocks the whole message is kept of it.
  if (m_wholeItem && type != result::kInfected && type != result::kError &&
      !(type == result::kGrayware && WholeItemGrayware(gray)))
    quarantine = false;
  SetInteractionData(server);
  if (m_quarantineAttempted || !quarantine) return;
  m_quarantineAttempted = 1;
  if (type == result::kDisinfected || type == result::kReplaced) return;
  if ((type == result::kInfected || type == result::kGrayware) && m_settings != nullptr) {
    const bool grayware = type == result::kGrayware;
    const bool on = grayware ? (gray != nullptr && gray->m_Quarantine) : m_settings->virusScanQuarantineInfected != 0;
    const CMatchlistEntry empty;
    const CMatchlistEntry& excluded =
        grayware ? (gray != nullptr ? gray->m_DoNotQuarantineList : empty) : m_settings->quarantineExcluded;
    if (!on || excluded.Matches(m_detection)) return;
  }
  QuarantineCommit commit;
  {
    std::lock_guard<std::mutex> g(g_commitLock);
    commit = g_commit;
  }
  if (commit)
    commit(*this, reason);
  else
    QuarantineStoreObject(*this, reason);
}

HRESULT IsEmptyStream(IVirusScanItem* item, bool* empty) {
  if (item == nullptr || empty == nullptr) return E_INVALIDARG;
  uint8_t probe[8];
  uint32_t read = 0;
  HRESULT hr = item->ReadStream(0, probe, sizeof probe, &read);
  if (FAILED(hr)) {
    NVTRACE(kScanRequestModule, TRACE_ERROR, 1, "pContextIF->ReadStream() Failed : 0x%08X\n",
            static_cast<unsigned>(hr));
    return hr;
  }
  *empty = read == 0;
  return S_OK;
}

HRESULT HrScanAttachStream(EVSI2_ScanReq* request, uint32_t* result, char* name, uint32_t size, bool realtime,
                           const ScanEnvironment& env) {
  if (request == nullptr || result == nullptr || name == nullptr || request->item() == nullptr ||
      request->item()->item == nullptr || request->item()->values == nullptr || size == 0)
    return E_INVALIDARG;
  *result = 0;
  name[0] = '\0';
  bool empty = false;
  HRESULT hr = IsEmptyStream(request->item()->item, &empty);
  if (FAILED(hr)) {
    NVTRACE(kScanRequestModule, TRACE_ERROR, 1, "IsEmptyStream() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  if (empty) return S_OK;
  int32_t src = 0;
  hr = env.scan ? env.scan(request, env.stopEvent, &src, name, size) : E_FAIL;
  if (FAILED(hr)) {
    NVTRACE(kScanRequestModule, TRACE_ERROR, 1, "zbsm_ScanContent() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return hr;
  }
  name[size - 1] = '\0';
  const RequestSettings* settings = request->settings();
  const bool whole = request->wholeItem();
  const CSettings::StorageGraywareScanningSettings* gray = settings ? settings->gray.get() : nullptr;
  ScanOutcome outcome = whole ? MapWholeItemResult(src, name, gray) : MapScanResult(src, name, gray);
  if (outcome.clearName) name[0] = '\0';
  *result = outcome.storeResult;
  request->setMessageType(outcome.messageType);
  request->setScanResult(src);
  if (env.statistics != nullptr) {
    const std::string infection = name;
    env.statistics->Locked(realtime ? CStatistics::Realtime : CStatistics::Background, [&](StatisticsSet& s) {
      // The whole message is counted only when it is found infected: its
      // parts are counted as they are scanned.
      if (!whole) ++s.NumScannedItems;
      if (src >= result::kInfected && src <= result::kReplaced) {
        ++s.NumInfectedItems;
        s.lastInfection = infection;
        s.lastInfectionTime = static_cast<uint32_t>(plat::WallSeconds());
      } else if (!whole && (src == result::kSuspicious || src == result::kUnsafe)) {
        ++s.NumSuspiciousItems;
      } else if (src == result::kGrayware && (!whole || outcome.storeResult != 0)) {
        ++s.NumGraywareItems;
      }
    });
  }
  if (!whole && (src == result::kSuspicious || src == result::kUnsafe)) {
    const std::string former = request->detectionName();
    std::string reworded = NvLocalisedText(kTextSuspicious);
    if (!request->infectionText().empty()) reworded += " ('" + former + "')";
    request->setDetectionName(reworded.c_str());
  }
  if (outcome.report == kReportNone) return S_OK;
  std::string action = outcome.report == kReportGrayPassed
                           ? std::string(kPassedThrough)
                           : NvLocalisedText(outcome.storeResult == 1 ? kTextActionBlocked : kTextActionCleaned);
  const std::string sizeText = std::to_string(request->item()->contentLength);
  if (outcome.report == kReportSuspicious) {
    report_event(alerts::kSuspiciousObject, request->sender(), request->recipients(), request->subject(),
                 request->location(), request->objectName(), sizeText, action, request->quarantineId(),
                 request->detectionName());
  } else {
    report_event(outcome.report == kReportInfected ? alerts::kInfectedObject : alerts::kGraywareObject,
                 request->sender(), request->recipients(), request->subject(), request->location(),
                 request->objectName(), sizeText, request->detectionName(), action, request->quarantineId());
  }
  return S_OK;
}

}  // namespace velmoran::storescan
