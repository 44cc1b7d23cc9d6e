#include "smtp-sink/scanner/item_scanner.h"

#include <algorithm>
#include <cstring>

#include "foundation/text/loaded_texts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "mime/ops/message_ops.h"
#include "platform/timers/clock.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/scan_manager.h"
#include "scan-client/manager/scan_request_options.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/scanner/attachment_selection.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kItemScannerModule = kTraceModule;

// Filter text of a list that is active.
std::string ActiveFilter(const CMatchlistEntry& list) { return list.m_active ? list.m_filter : std::string(); }

// Whether grayware is looked for: a pass-through action asks for no
// grayware check.
bool GraywareLookedFor(const DirectionSettings& s) { return s.graywareScan && s.actionOnGrayware != 0; }

// The option words of an object under the direction's settings.
scanclient::ScanRequestOptions ScanOptionsOf(const DirectionSettings& s) {
  scanclient::ScanRequestOptions o;
  o.virusHeuristics = s.virusScanHeuristic;
  o.greywareCheck = GraywareLookedFor(s) ? scanclient::GreywareCheck::kReport : scanclient::GreywareCheck::kOff;
  // Mails inside the object (an attached mail under any name, a mail in an
  // archive) are opened as deep as the mail's own nesting limit.
  const int32_t mails = s.maxMailNestedLevel;
  o.scanMime = true;
  o.maxNestedMime = mails <= 0 || mails > kMaxNestingDepth ? kMaxNestingDepth : mails;
  const auto& a = s.ArchiveProcessing;
  o.scanArchive = s.virusScanInsideArchive;
  o.archiveRealTypes = true;
  o.maxNestedArchive = s.maxArchiveNestedLevel;
  // Without a nesting limit nothing is suspected for its depth.
  o.suspectNestedArchive = s.maxArchiveNestedLevel > 0 && s.actionOnArchivesExceededNestLevels != 0;
  o.suspectPasswordArchive = s.actionOnPwdProtectedArchives != 0;
  o.archiveIncluded = ActiveFilter(a.AttachmentsToScan);
  o.archiveExcluded = ActiveFilter(a.Exclusions);
  if (s.scanDisallowedFilesInsideArchive && s.actionOnDisallowedFilesInsideArchives != 0)
    o.archiveDisallowed = ActiveFilter(a.DisallowedFiles);
  return o;
}

}  // namespace

std::string BuildScanOptions(const DirectionSettings& s) { return scanclient::EncodeScanOptions(ScanOptionsOf(s)); }

std::string BuildWholeObjectOptions(const DirectionSettings& s) {
  scanclient::ScanRequestOptions o = ScanOptionsOf(s);
  const scanclient::ScanRequestOptions net = scanclient::WholeMailOptions(s.virusScanHeuristic, false);
  o.maxNestedMime = net.maxNestedMime;
  o.scanMime = net.scanMime;
  o.scanArchive = net.scanArchive;
  o.archiveRealTypes = net.archiveRealTypes;
  return scanclient::EncodeScanOptions(o);
}

NVWholeMailScanner::NVWholeMailScanner(const mime::CMfcString* text, NVMsgProperties* properties,
                                       const DirectionSettings* settings)
    : NVItemScanner(kItemEmbeddedMessage, NvLocalisedText(1014), properties, settings, false) {
  m_input = text;
  m_item.size = text != nullptr ? text->length() : 0;
  m_item.sizeText = std::to_string(m_item.size);
}

uint32_t NVWholeMailScanner::GetScanFlags(uint32_t* value1, uint32_t* value2) {
  if (value1 != nullptr) *value1 = 0;
  if (value2 != nullptr) *value2 = 1;
  return scanclient::SM_FLAG_VIRUS;
}

const char* NVWholeMailScanner::GetScanOptions() {
  const bool heuristics = m_settings != nullptr && m_settings->virusScanHeuristic;
  const bool grayware = m_settings != nullptr && GraywareLookedFor(*m_settings);
  m_options = scanclient::EncodeScanOptions(scanclient::WholeMailOptions(heuristics, grayware));
  return m_options.c_str();
}

void NVWholeMailScanner::Quarantine(int32_t, const char*, const char* server) { SetInteractionData(server); }

NVItemScanner::NVItemScanner(int kind, std::string objectName, NVMsgProperties* properties,
                             const DirectionSettings* settings, bool stopAtCreation)
    : m_settings(settings), m_stopAtCreation(stopAtCreation) {
  m_item.kind = kind;
  m_item.objectName = std::move(objectName);
  m_item.properties = properties;
  m_item.sizeText = NvLocalisedText(1003);
}

const char* NVItemScanner::GetObjectName() { return m_item.objectName.c_str(); }
const char* NVItemScanner::GetLogName() {
  return m_item.properties != nullptr ? m_item.properties->sender.c_str() : "";
}
const char* NVItemScanner::GetContextText() {
  return m_item.properties != nullptr ? m_item.properties->recipientsText.c_str() : "";
}

uint32_t NVItemScanner::GetScanFlags(uint32_t* value1, uint32_t* value2) {
  if (value1 != nullptr) *value1 = 0;
  if (value2 != nullptr) *value2 = 1;
  const bool disinfect = m_settings != nullptr && m_settings->virusScanDisinfection && !m_stopAtCreation;
  return scanclient::SM_FLAG_VIRUS | (disinfect ? scanclient::SM_SCAN_TYPE_DISINFECT : 0);
}

const char* NVItemScanner::GetScanOptions() {
  m_options = m_settings == nullptr ? std::string()
              : m_wholeMail         ? BuildWholeObjectOptions(*m_settings)
                                    : BuildScanOptions(*m_settings);
  return m_options.c_str();
}

void NVItemScanner::SendLineForm() {
  m_sendsOther = false;
  if (m_input == nullptr) return;
  const char* p = m_input->data();
  const uint32_t n = m_input->length();
  std::string lines;
  lines.reserve(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') continue;
    lines += p[i];
  }
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  m_sent = mime::CMfcString(lines.data(), static_cast<uint32_t>(lines.size()));
  m_sendsOther = true;
}

HRESULT NVItemScanner::ReadStream(uint32_t offset, void* buffer, uint32_t size, uint32_t* read) {
  HRESULT hr = E_FAIL;
  Guarded([&] {
    uint32_t count = 0;
    const mime::CMfcString* sent = m_sendsOther ? &m_sent : m_input;
    if (sent != nullptr && buffer != nullptr && size != 0 && offset < sent->length()) {
      count = std::min(size, sent->length() - offset);
      std::memcpy(buffer, sent->data() + offset, count);
    }
    if (read != nullptr) *read = count;
    hr = S_OK;
  });
  return hr;
}

HRESULT NVItemScanner::NewStream() {
  m_output.clear();
  m_output.reserve(NewStreamReserve(m_input != nullptr ? m_input->length() : 0));
  return S_OK;
}

HRESULT NVItemScanner::WriteStream(uint32_t, const void* data, uint32_t size, uint32_t* written) {
  HRESULT hr = E_FAIL;
  Guarded([&] {
    const uint32_t count = data != nullptr ? size : 0;
    if (written != nullptr) *written = 0;
    if (uint64_t{m_output.length()} + count > MaxReturnedBytes(m_input != nullptr ? m_input->length() : 0)) {
      NVTRACE(kItemScannerModule, TRACE_ERROR, 1, "The returned content exceeds %llu bytes\n",
              static_cast<unsigned long long>(MaxReturnedBytes(m_input != nullptr ? m_input->length() : 0)));
      return;
    }
    if (count != 0) m_output.append(static_cast<const char*>(data), count);
    if (written != nullptr) *written = count;
    hr = S_OK;
  });
  return hr;
}

void NVItemScanner::SetInteractionData(const char* server) {
  if (server == nullptr || *server == '\0' || m_item.properties == nullptr) return;
  m_item.properties->serverInfo = server;
}

void NVItemScanner::Quarantine(int32_t result, const char* text, const char* server) {
  SetInteractionData(server);
  if (result == verdict::kDisinfected || result == verdict::kReplaced || m_settings == nullptr) return;
  Guarded([&] {
    const std::string threat(Trimmed(text != nullptr ? text : ""));
    if (result == verdict::kGrayware) {
      const auto& g = m_settings->GraywareProcessing;
      bool passThrough = m_settings->actionOnGrayware == 0;
      bool quarantine = m_settings->quarantineGrayware;
      const std::string name(Trimmed(threat.substr(0, threat.find(' '))));
      NVTRACE(kItemScannerModule, TRACE_INFO, 1, "Greyware: '%s', passThru:%d, quarantine:%d\n", name.c_str(),
              passThrough, quarantine);
      if (g.Exclusions.Matches(name)) {
        NVTRACE(kItemScannerModule, TRACE_INFO, 1, "This Greyware is in 'GraywareExclude' list\n");
        passThrough = true;
      }
      if (passThrough) return;
      if (quarantine && g.QuarantineExclusions.Matches(name)) {
        NVTRACE(kItemScannerModule, TRACE_INFO, 1, "This Greyware is in 'QuarantineExclude' list\n");
        quarantine = false;
      }
      if (quarantine) m_wantQuarantine.push_back({reason::kGrayware, name});
    } else if (result == verdict::kInfected) {
      bool quarantine = m_settings->virusScanQuarantineInfected;
      NVTRACE(kItemScannerModule, TRACE_INFO, 1, "Infection: '%s', quarantine:%d\n", threat.c_str(), quarantine);
      if (quarantine && m_settings->VirusScanning.QuarantineExclusions.Matches(threat)) {
        NVTRACE(kItemScannerModule, TRACE_INFO, 1, "This Infection is in 'QuarantineExclude' list\n");
        quarantine = false;
      }
      if (quarantine) m_wantQuarantine.push_back({reason::kInfection, threat});
    }
  });
}

int NVItemScanner::ScanObjectWithRescan(HANDLE stopEvent, bool clear, const ScanRoute& route, bool& retryLater) {
  const ScanCall call = route.call != nullptr ? route.call : static_cast<ScanCall>(&scanclient::zbsm_ScanContent);
  int32_t result = 0;
  uint32_t rescans = 0;
  for (;;) {
    m_item.resultText.clear();
    m_item.reasonText.clear();
    m_item.actionText.clear();
    m_infected = false;
    result = 0;
    std::string text;
    HRESULT hr = E_UNEXPECTED;
    if (!Guarded([&] { hr = call(this, stopEvent, &result, &text); })) {
      NVTRACE(kItemScannerModule, TRACE_ERROR, 1, "Caught an exception at 'ObjectObject::Scan()'.\n");
      hr = E_UNEXPECTED;
      text.clear();
    }
    if (!text.empty()) m_item.resultText = text;
    if (hr == scanclient::NVCIP_S_SHUTTING_DOWN) {
      NVTRACE(kItemScannerModule, TRACE_WARNING, 1, "The scan was stopped: the mail is deferred\n");
      retryLater = true;
      return verdict::kError;
    }
    if (scanclient::IsTryLaterFailure(hr)) {
      const uint32_t left = plat::RemainingMs(route.deadline);
      if (rescans >= route.rescan.MaxRescans || left == 0) {
        NVTRACE(kItemScannerModule, TRACE_WARNING, 1, "No scan after %u rescans: the mail is deferred\n", rescans);
        retryLater = true;
        return verdict::kError;
      }
      const uint32_t wait = std::min(route.rescan.RescanWaitMs, left);
      NVTRACE(kItemScannerModule, TRACE_WARNING, 1, "object will be rescanned in %d minutes\n",
              static_cast<int>(route.rescan.RescanWaitMs / 60000));
      if (stopEvent == nullptr || plat::WaitForSingle(stopEvent, wait) != WAIT_TIMEOUT) {
        NVTRACE(kItemScannerModule, TRACE_WARNING, 1, "Stopped while waiting to rescan: the mail is deferred\n");
        retryLater = true;
        return verdict::kError;
      }
      ++rescans;
      continue;
    }
    if (hr == S_FALSE && result == scanclient::result::kPassedUnscanned) {
      result = verdict::kClean;  // the administrator's pass for this scan error
    } else if (hr != S_OK) {
      NVTRACE(kItemScannerModule, TRACE_ERROR, 1, "Scan failed : 0x%08X\n", static_cast<unsigned>(hr));
      result = verdict::kError;
    }
    break;
  }
  if (result == verdict::kClean && clear) m_item.resultText.clear();
  if (result == verdict::kInfected) m_infected = true;
  if (result != verdict::kClean && m_item.resultText.empty()) m_item.resultText = NvLocalisedText(1002);
  return result;
}

const typerec::FTR_RESULT* NVItemScanner::GetRealType() {
  if (!m_realTypeDone) {
    m_realTypeDone = true;
    m_realTypeStatus = m_input == nullptr ? scanclient::kFtrNotRecognised
                                          : typerec::typerecRecognizeMemory(m_input->data(), m_input->length(),
                                                                            GetObjectName(), &m_realType);
    m_realTypeFailed = m_realTypeStatus != scanclient::kFtrOk;
    m_realType.extensions[sizeof m_realType.extensions - 1] = '\0';
  }
  return m_realTypeFailed ? nullptr : &m_realType;
}

NVPartScanner::NVPartScanner(int kind, std::string objectName, NVMsgProperties* properties,
                             const DirectionSettings* settings, bool stopAtCreation, const mime::CMfcString* input,
                             mime::CMfcMessage* message, int partIndex, bool compound)
    : NVPartScanner(kind, std::move(objectName), properties, settings, stopAtCreation, input,
                    WalkPart::Indexed(message, partIndex), compound) {}

NVPartScanner::NVPartScanner(int kind, std::string objectName, NVMsgProperties* properties,
                             const DirectionSettings* settings, bool stopAtCreation, const mime::CMfcString* input,
                             const WalkPart& part, bool compound)
    : NVItemScanner(kind, std::move(objectName), properties, settings, stopAtCreation), m_part(part) {
  m_input = input;
  m_compound = compound;
  // An item of no part (a test's, or of a message that is not there)
  // changes nothing.
  if (m_part.place == PartPlace::kIndexed ? m_part.message == nullptr || m_part.index < 0 : m_part.entity == nullptr)
    m_removed = true;
  if (input != nullptr) {
    m_item.size = input->length();
    m_item.sizeText = std::to_string(m_item.size);
    NVTRACE(kItemScannerModule, TRACE_INFO, 1, "PartSize:%u\n", m_item.size);
  }
}

void NVPartScanner::MarkRemoved() {
  if (m_removed) return;
  m_part.Remove();
  m_removed = true;
  m_changedFlag = true;
}

void NVPartScanner::MarkReplaced() {
  if (m_removed || m_output.length() == 0) return;
  mime::CMfcString name;
  m_part.Name(name);
  m_part.Replace(m_output, name.c_str());
  m_changedFlag = true;
}

}  // namespace velmoran::smtpsink
