// The whole-message spam and virus-outbreak query (CheckSpamAndVod), its
// item (NVSpamVodScanner), the readers of the server's answer and of the
// SCL field, and the spam verdict of the other recipients
// (setSpamScanningResult).
#include <climits>
#include <cstdlib>

#include "foundation/alerts/alerts.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/result_keywords.h"
#include "mime/headers.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/scan_request_options.h"
#include "smtp-sink/message/guard.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/scanner/spam_control.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kSpamVodModule = kTraceModule;

const std::string& SpamVodText(uint32_t id) { return NvLocalisedText(id); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits at the start of `text` as a number of at most INT_MAX,
// negated with `negative`.
int Digits(std::string_view text, bool negative = false) {
  long long value = 0;
  for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) {
      value = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

int ReadSclValue(std::string_view value) {
  const std::string_view v = Trimmed(value, TrimSet::Ascii, true, false);
  if (v.empty()) return 0;
  const bool negative = v[0] == '-';
  return Digits(v[0] == '-' || v[0] == '+' ? v.substr(1) : v, negative);
}

std::string BuildSpamOptions(const DirectionSettings& settings, bool spam, bool outbreak, bool queryOnly) {
  scanclient::ScanRequestOptions o;
  o.vod = outbreak;
  o.ctQueryOnly = queryOnly;
  if (spam) {
    o.spamHeuristics = settings.heuristicSpamAnalysis;
    o.spamThreshold = settings.spamFilteringLevel;
    o.reportSpamTests = settings.addXHeaderSpamSummary;
  }
  o.ctRefid = true;
  return scanclient::EncodeScanOptions(o);
}

NVSpamVodScanner::NVSpamVodScanner(const mime::CMfcString* text, NVMsgProperties* properties,
                                   const DirectionSettings* settings, bool spam, bool outbreak)
    : NVItemScanner(kItemEmbeddedMessage, SpamVodText(1014), properties, settings, false),
      m_spam(spam),
      m_outbreak(outbreak) {
  m_input = text;
  m_item.size = text != nullptr ? text->length() : 0;
  m_item.sizeText = std::to_string(m_item.size);
  NVTRACE(kSpamVodModule, TRACE_INFO, 1, "MessageSize:%u\n", m_item.size);
}

uint32_t NVSpamVodScanner::GetScanFlags(uint32_t* value1, uint32_t* value2) {
  if (value1 != nullptr) *value1 = 0;
  if (value2 != nullptr) *value2 = 1;
  return (m_spam ? scanclient::SM_FLAG_SPAM : 0) | (m_outbreak ? scanclient::SM_FLAG_VOD : 0);
}

const char* NVSpamVodScanner::GetScanOptions() {
  const NVMsgProperties* p = m_item.properties;
  const bool queryOnly = p != nullptr && (p->reprocess || p->direction != kInbound);
  m_options = m_settings != nullptr ? BuildSpamOptions(*m_settings, m_spam, m_outbreak, queryOnly) : std::string();
  return m_options.c_str();
}

void NVSpamVodScanner::Quarantine(int32_t, const char*, const char* server) { SetInteractionData(server); }

void NVMessageScanner::CheckSpamAndVod() {
  const DirectionSettings& s = *m_settings;
  const bool outbreak = s.proactiveVirusThreatDetection;
  bool spam = false;
  const mime::CMfcString& text = m_message->AsString();
  if (s.spamFiltering) {
    const uint32_t size = text.length() / 1024;
    spam = size < static_cast<uint32_t>(s.spamFilterMaxMailSize);
    if (!spam) {
      NVTRACE(kSpamVodModule, TRACE_WARNING, 1, "SpamFiltering turned OFF, size:%d, max:%d\n", static_cast<int>(size),
              s.spamFilterMaxMailSize);
    }
  }
  SpamAnswer answer;
  bool sclIgnored = false;
  if (spam && !ReadSclField(answer.level, sclIgnored)) spam = false;
  NVTRACE(kSpamVodModule, TRACE_INFO, 1, "bCheckForSpam:%d, bCheckForVOD:%d\n", spam, outbreak);

  bool spamRequest = spam;
  if (spam) {
    spamRequest = m_classes.GetOtherCount() > 0;
    NVTRACE(kSpamVodModule, TRACE_INFO, 1, "bCheckForSpamRequest:%d\n", spamRequest);
  }
  if ((spamRequest || outbreak) && !QuerySpamAndVod(text, spamRequest, outbreak, answer)) return;
  if (!spam || m_stop) return;
  ApplySpamLevel(answer, sclIgnored);
}

bool NVMessageScanner::ReadSclField(int& level, bool& sclIgnored) {
  // Any sender can write the SCL field: only mail from the organisation's
  // own clients is taken at its word; on other mail the field is replaced.
  bool spam = true;
  const bool read = Guarded([&] {
    mime::CMfcField* field = m_message->Headers() != nullptr ? m_message->Headers()->FindField(kSclField) : nullptr;
    if (field == nullptr || field->FieldBodyStr().empty()) return;
    if (!m_properties.clientInternal) {
      NVTRACE(kSpamVodModule, TRACE_INFO, 1, "'%s' of a client outside the organisation is ignored\n", kSclField);
      sclIgnored = true;
      return;
    }
    const mime::CMfcString& value = field->FieldBodyStr();
    level = ReadSclValue(std::string_view(value.data(), value.length()));
    NVTRACE(kSpamVodModule, TRACE_INFO, 1, "Current 'X-MS-Exchange-Organization-SCL':%d\n", level);
    if (level == -1) {
      NVTRACE(kSpamVodModule, TRACE_WARNING, 1, "SpamFiltering turned OFF\n");
      spam = false;
    }
  });
  if (!read) level = -1;
  return spam;
}

bool NVMessageScanner::QuerySpamAndVod(const mime::CMfcString& text, bool spamRequest, bool outbreak,
                                       SpamAnswer& answer) {
  NVSpamVodScanner item(&text, &m_properties, m_settings, spamRequest, outbreak);
  bool retryLater = false;
  const int v = item.ScanObjectWithRescan(m_stopEvent, false, m_route, retryLater);
  if (retryLater) {
    m_retryLater = true;
    return false;
  }
  ScanItem& o = item.m_item;
  if (o.resultText.empty()) o.resultText = SpamVodText(1003);
  int kind = reason::kUnknown;
  bool quarantine = false;
  if (v == verdict::kError) {
    o.reasonText = o.resultText;
    kind = reason::kScanFailure;
    m_stop = quarantine = true;
    m_summary->suspiciousFound = true;
  } else if (v == verdict::kInfected) {
    o.reasonText = o.resultText;
    kind = reason::kInfection;
    m_stop = true;
    quarantine = m_settings->virusScanQuarantineInfected;
    m_summary->infectionFound = true;
    m_summary->firstThreat = o.resultText;
  } else {
    kind = ReadSpamVodAnswer(o, v, spamRequest, answer);
    quarantine = kind == reason::kUnsafe;
  }
  if (kind != reason::kUnknown) ReportSpamVodFinding(o, item.m_infected, kind, quarantine);
  return true;
}

int NVMessageScanner::ReadSpamVodAnswer(ScanItem& o, int v, bool spamRequest, SpamAnswer& answer) {
  const nvavsd::result_keyword::ResultKeywords keywords = nvavsd::result_keyword::Read(o.resultText);
  answer.refId = keywords.refId;
  NVTRACE(kSpamVodModule, TRACE_INFO, 1, "ct-refid='%s'\n", answer.refId.c_str());
  o.resultText.clear();
  if (v == verdict::kUnsafe) {
    std::string risk = keywords.vod ? "Medium virus risk detected" : "High virus risk detected";
    (keywords.vod ? m_summary->mediumRiskFound : m_summary->highRiskFound) = true;
    if (!answer.refId.empty()) risk += ' ' + std::string(nvavsd::result_keyword::kRefId) + answer.refId;
    o.resultText = o.reasonText = risk;
    m_stop = true;
    return reason::kUnsafe;
  }
  if (!spamRequest) return reason::kUnknown;
  if (keywords.hasSpamCheck) {
    answer.level = std::max(answer.level, keywords.spamCheck);
    NVTRACE(kSpamVodModule, TRACE_INFO, 1, "Our spam-check=%d\n", keywords.spamCheck);
    answer.databaseVersion = keywords.databaseVersion;
    NVTRACE(kSpamVodModule, TRACE_INFO, 1, "database-version='%s'\n", answer.databaseVersion.c_str());
    answer.tests = keywords.tests;
    NVTRACE(kSpamVodModule, TRACE_INFO, 1, "spam-tests='%s'\n", answer.tests.c_str());
  } else {
    NVTRACE(kSpamVodModule, TRACE_INFO, 1, "'spam-check=' is not returned, isn't it switched off\n");
  }
  return reason::kUnknown;
}

void NVMessageScanner::ReportSpamVodFinding(ScanItem& o, bool infected, int kind, bool quarantine) {
  NVTRACE(kSpamVodModule, TRACE_INFO, 1, "Threat:'%s', quarantine:'%d', stop:'%d'\n", o.resultText.c_str(), quarantine,
          m_stop);
  if (quarantine || infected) o.actionText += SpamVodText(1009);
  quarantineMessage(kind, o.reasonText, quarantine);
  if (kind == reason::kInfection && !m_settings->VirusScanning.NotificationExclusions.Matches(o.resultText)) {
    AddResult(SpamVodText(1014), o.reasonText, o.actionText, o.size, DetailText(), kFindingInfection);
  }
  const int32_t severity = m_settings->problematicMailAdminNotification;
  if (severity > 0) {
    ReportWithId([this, severity, details = m_reasonDetails](const std::string& id) {
      report_event(alerts::kProblematicMail.withSeverity(static_cast<uint32_t>(severity)), m_properties.sender,
                   m_properties.recipientsText, m_properties.subject, details, id);
    });
  }
}

void NVMessageScanner::ApplySpamLevel(const SpamAnswer& answer, bool sclIgnored) {
  m_classes.setSpamScanningResult(answer.level, answer.databaseVersion, answer.tests, answer.refId);
  if (!sclIgnored) return;
  if (answer.level >= 0) {
    SetHeaderField(m_message, kSclField, std::to_string(answer.level));
  } else {
    Guarded([&] {
      mime::CMfcHeaders* headers = m_message->Headers();
      if (mime::CMfcField* field = headers->FindField(kSclField)) headers->RemoveField(field);
    });
  }
}

void RecipientClasses::setSpamScanningResult(int level, std::string version, std::string tests, std::string id) {
  otherLevel = level;
  databaseVersion = std::move(version);
  spamTests = std::move(tests);
  refId = std::move(id);
  NVTRACE(kSpamVodModule, TRACE_INFO, 3, "setSpamScanningResult(spamLevel:%d)\n", level);
  if (!SpamControlOn()) return;
  const bool other = GetOtherCount() > 0;
  const bool anyBlocked = !blocked.empty();
  otherIsSpam = other && level >= 0 && level >= settings->spamFilteringLevel;
  ScannerSupportInterface* scanner = properties != nullptr ? properties->scanner : nullptr;
  if (other) {
    statusText = "hits=" + std::to_string(level) + " required=" + std::to_string(settings->spamFilteringLevel);
    if (!refId.empty()) statusText += ", " + nvavsd::result_keyword::RefId(refId);
    if (!databaseVersion.empty()) statusText += ", " + nvavsd::result_keyword::DatabaseVersion(databaseVersion);
    if (!spamTests.empty()) statusText += ", tests=" + spamTests;
    otherAction = GetSpamAction(level, settings);
    const bool quarantineFirst = otherAction == kSpamActionQuarantine && blockedAction != kSpamActionQuarantine;
    if (otherIsSpam && (!anyBlocked || quarantineFirst) && scanner != nullptr) {
      scanner->quarantineMessage(reason::kSpam, "Spam, " + statusText, otherAction == kSpamActionQuarantine);
    }
  }
  if (anyBlocked && scanner != nullptr) {
    scanner->quarantineMessage(reason::kSpam, senderClass == kClassBlocked ? "Blocked Sender" : "Blocked Recipient",
                               blockedAction == kSpamActionQuarantine);
  }
}

}  // namespace velmoran::smtpsink
