// The whole-mail scan under the part walk (message_scanner.h): the mail
// goes once to the engines with their own parsing, and what they find that
// the walk left in it stops the mail (grayware as the grayware policy says).
#include "foundation/alerts/alerts.h"
#include "foundation/text/loaded_texts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/text.h"
#include "lib/directory/environment.h"
#include "quarantine-client/reasons.h"
#include "scan-client/manager/alerts.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/scanner/message_scanner.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {
namespace {

constexpr const char* kWholeMailModule = kTraceModule;

const std::string& WholeMailText(uint32_t id) { return NvLocalisedText(id); }

bool IsDetection(int v) {
  return v == verdict::kInfected || v == verdict::kDisinfected || v == verdict::kReplaced || v == verdict::kGrayware;
}

}  // namespace

bool NVMessageScanner::ScanWholeMail(const mime::CMfcString& text, std::string& threat, bool& grayware) {
  threat.clear();
  grayware = false;
  NVWholeMailScanner item(&text, &m_properties, m_settings);
  bool retryLater = false;
  const int v = item.ScanObjectWithRescan(m_stopEvent, true, m_route, retryLater);
  if (retryLater) {
    m_retryLater = true;
    return false;
  }
  if (IsDetection(v)) {
    threat = std::string(Trimmed(item.m_item.resultText));
    if (threat.empty()) threat = WholeMailText(1002);
    grayware = v == verdict::kGrayware;
    NVTRACE(kWholeMailModule, TRACE_INFO, 1, "The whole mail carries '%s'\n", threat.c_str());
    return true;
  }
  if (v != verdict::kError) return true;
  // What could not be looked at is a failed scan of the mail: it is stopped
  // and kept, as a part that could not be scanned.
  ScanItem& o = item.m_item;
  NVTRACE(kWholeMailModule, TRACE_ERROR, 1, "The whole-mail scan failed: '%s'\n", o.resultText.c_str());
  m_summary->suspiciousFound = true;
  m_stop = true;
  o.actionText = WholeMailText(1009);
  quarantineMessage(reason::kScanFailure, o.resultText, true);
  const int32_t severity = m_settings->virusScanAdminNotification;
  if (severity > 0) {
    ReportWithId([this, severity, objectName = o.objectName, sizeText = o.sizeText, actionText = o.actionText,
                  resultText = o.resultText](const std::string& id) {
      report_event(scanclient::kAlertObjectScanFailed.withSeverity(static_cast<uint32_t>(severity)),
                   m_properties.sender, m_properties.recipientsText, m_properties.subject, WholeMailText(1003),
                   objectName, sizeText, actionText, id, resultText);
    });
  }
  AddResult(o.objectName, o.resultText, o.actionText, o.size, DetailText(), kFindingSuspicious);
  return false;
}

void NVMessageScanner::ScanWholeUnderWalk(const mime::CMfcString& asReceived) {
  if (!m_settings->virusScan || m_retryLater) return;
  // A mail the walk stopped for an infection is kept and reported already.
  if (m_stop && m_summary->infectionFound) return;
  // A mail that goes on is scanned as it would leave: whatever the engines
  // still find in it is where the walk did not look. A stopped one is
  // scanned as received, so that a threat it hides is named in its alert
  // and its quarantine reason.
  const mime::CMfcString& text = m_stop || m_message == nullptr ? asReceived : m_message->AsString();
  // The mail as it stands, whatever our parse made of its header block and
  // body; one no larger than an object too small to scan carries nothing.
  if (text.length() <= kSmallestScannedObject) return;
  // Grayware in a mail the walk stopped for grayware, scanned as received,
  // is what the walk found.
  const bool graywareExplained = m_stop && m_summary->graywareFound;
  std::string threat;
  bool grayware = false;
  if (ScanWholeMail(text, threat, grayware) && !threat.empty() && !(grayware && graywareExplained))
    StopUnexplained(threat, grayware);
}

void NVMessageScanner::StopUnexplained(const std::string& found, bool grayware) {
  const auto& g = m_settings->GraywareProcessing;
  const std::string threat = grayware ? found.substr(0, found.find(' ')) : found;
  if (grayware && g.Exclusions.Matches(threat)) {
    NVTRACE(kWholeMailModule, TRACE_INFO, 1, "This Greyware is in 'GraywareExclude' list\n");
    return;
  }
  NVTRACE(kWholeMailModule, TRACE_WARNING, 1, "'%s' in the whole mail was not found by the walk: it is stopped\n",
          threat.c_str());
  m_stop = true;
  if (grayware) {
    m_summary->graywareFound = true;
  } else {
    m_summary->infectionFound = true;
    if (m_summary->firstThreat.empty()) m_summary->firstThreat = threat;
  }
  quarantineMessage(grayware ? reason::kGrayware : reason::kInfection, threat,
                    !grayware || (m_settings->quarantineGrayware && !g.QuarantineExclusions.Matches(threat)));
  ReportWithId([this, threat](const std::string& id) {
    report_event(alerts::kUnexplainedDetection, m_properties.sender, m_properties.recipientsText, m_properties.subject,
                 threat, id);
  });
  const CMatchlistEntry& unlisted =
      grayware ? g.NotificationExclusions : m_settings->VirusScanning.NotificationExclusions;
  if (!unlisted.Matches(threat)) {
    AddResult(WholeMailText(1014), threat, WholeMailText(1009), m_contentSize, directory::GetHostName(),
              grayware ? kFindingGrayware : kFindingInfection);
  }
}

}  // namespace velmoran::smtpsink
