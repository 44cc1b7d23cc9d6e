#pragma once
// The document of an on-demand scan report: an XHTML 1.0 Transitional page
// with a header of seven comments, the task's statistics, the detections
// with links to their descriptions and the task's settings, written through
// an XHTMLBuilder. Headings and labels are partly fixed English words and
// partly the process's localised texts, loaded by number (a missing text
// throws ReportError); statistics rows carry the display names of their OIDs.
//
// The document is written from a snapshot the caller takes: items, counters
// and settings are only read.
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ondemand/common/ods_settings.h"
#include "ondemand/common/ods_statistics.h"
#include "ondemand/report/xhtml_builder.h"

namespace velmoran::ods {

class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Kind × 3 + outcome: kind 0 scan started by the administrator, 1 initial
// scan, 2 scheduled task; outcome 0 finished, 1 aborted, 2 failed.
enum ODSReportType : int {
  kReportManualFinished = 0,
  kReportManualAborted,
  kReportManualFailed,
  kReportInitialFinished,
  kReportInitialAborted,
  kReportInitialFailed,
  kReportScheduledFinished,
  kReportScheduledAborted,
  kReportScheduledFailed,
};
inline int ReportKind(int type) { return type / 3; }
inline int ReportOutcome(int type) { return type % 3; }

// One detection of the report.
struct ODSReportItem {
  std::string m_szUrl;
  std::string m_szAttachment;
  std::string m_szVirus;
  std::string m_szAction;
  std::string m_szQuarantined;
  uint32_t m_Size = 0;
  bool m_reportAsInfection = false;
};

struct ReportDocumentInput {
  const std::vector<ODSReportItem>* items = nullptr;
  const ODSStatistics* statistics = nullptr;
  const ODSSettingsValues* task = nullptr;
  int type = 0;
  time_t start = 0;
  time_t end = 0;
  time_t now = 0;
  std::string computerName;
};

// Writes the whole document; throws ReportError or XhtmlError.
void WriteReportDocument(XHTMLBuilder& builder, const ReportDocumentInput& input);

// The report's own severity: 5 when any message was infected, else 2 when
// any was suspicious, else 1.
uint32_t ReportSeverity(const ODSStatistics& statistics);
// The severity of a finished task's completion alert: 5 when any message
// was infected, else 1 (suspicious messages do not raise it).
uint32_t CompletionAlertSeverity(const ODSStatistics& statistics);
// The threat name without the first macro-virus prefix it begins with.
std::string StripMacroVirusPrefix(std::string_view name);
// The part of a store URL from its first-th separator ('/' or '\', counted
// from 1) up to, not including, its last-th, every separator written as '/';
// empty when the URL has fewer than `first` separators.
std::string UrlSegment(std::string_view url, uint32_t first, uint32_t last);
// The C library's local-time text of the value without its line feed; empty
// when it cannot be formatted.
std::string ReportTimeText(time_t value);
// "%02d:%02d:%02d" of the seconds from start to end, hours unlimited; an end
// before the start gives 00:00:00.
std::string ReportDuration(time_t start, time_t end);
// Localised text `id`; throws ReportError when it is missing.
std::string LoadUserLangString(uint32_t id);

}  // namespace velmoran::ods
