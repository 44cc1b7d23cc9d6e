#pragma once
// ODSReport: the on-demand scanner's report of one task. Pool threads add
// each scanned message's detections (AddReportItem, under the report's lock);
// when the task has ended the scan driver calls CreateReport, which writes
// the XHTML report (manual and initial scans: "nvavmse_rpt.htm" beside the
// executable; scheduled tasks: "Reports/<task>_YYYYMMDDhhmmss.htm" there),
// records its path for a scheduled task through the setTaskReport hook, and
// in network mode has the agent's report-transfer broker carry it and raises
// the completion alert (190, 191 or 192).
//
// The report is written into a temporary file of the same folder and renamed
// over the old one only once complete: a failed report leaves the earlier
// file as it was.
//
// Threads: AddReportItem from any thread; ClearItems and CreateReport on the
// driver's task thread while no item is added; the broker's status arrives on
// the agent's message-pump thread (OnNvmaMessage → the provider's task
// handlers), one transfer at a time per process.
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/agent/nvma_provider.h"
#include "ondemand/common/ods_settings.h"
#include "ondemand/common/ods_statistics.h"
#include "ondemand/common/scan_result.h"
#include "ondemand/report/nrb_pack.h"
#include "ondemand/report/report_document.h"
#include "standins/agent/nvma.h"

namespace velmoran::ods {

// The file of manual and initial scans and the folder of scheduled tasks'
// reports, beside the executable.
constexpr char kFixedReportName[] = "nvavmse_rpt.htm";
constexpr char kReportsFolder[] = "Reports";
// Time-outs of the transfer: the create message, and the wait for the
// broker's final status.
constexpr uint32_t kNrbSendTimeoutMs = 2000;
constexpr uint32_t kNrbTransferWaitMs = 180000;

class ODSReport {
 public:
  struct Environment {
    CStatistics* statistics = nullptr;   // the task's counters (required)
    ::NVMAProvider* provider = nullptr;  // the agent connection; null: nothing sent
    // Writes the report path into the scheduled task's row (task id, path).
    std::function<void(const std::string&, const std::string&)> setTaskReport;
    // The executable's full path; nothing when it cannot be read. Default:
    // /proc/self/exe.
    std::function<std::optional<std::string>()> executablePath;
  };

  explicit ODSReport(Environment environment);
  ~ODSReport();
  ODSReport(const ODSReport&) = delete;
  ODSReport& operator=(const ODSReport&) = delete;

  void ClearItems();
  // Adds every record of one message's detections; `url` may be null.
  void AddReportItem(const CScanResultList& results, const char* url);
  std::vector<ODSReportItem> Items() const;

  // Writes, records and sends the report. True when the file was written and,
  // in network mode, the broker reported the transfer done and the alert was
  // accepted.
  bool CreateReport(time_t start, time_t end, int type, const ODSSettingsValues& task);
  // Where CreateReport writes a report of this type for this task now.
  std::string ReportPath(int type, const ODSSettingsValues& task) const;
  // The transfer and the completion alert: the alert's agent status;
  // `transferred` says whether the broker reported the transfer done (true in
  // stand-alone mode, where nothing is sent).
  NVMASTATUS NrbSendReport(const std::string& path, int type, uint32_t severity, bool* transferred);

  // The path of the last report CreateReport wrote (empty before).
  std::string LastWrittenPath() const;
  // The broker's last final status (tests, traces).
  NrbTaskStatusRecord LastTransferStatus() const;

 private:
  static void prv_ReportTaskHandler(const uint8_t* record, size_t size);
  void OnTransferStatus(const NrbTaskStatusRecord& status);
  bool WriteReportFile(const std::string& path, time_t start, time_t end, int type, const ODSSettingsValues& task);
  NVMASTATUS SendCompletionAlert(int type, uint32_t severity);

  Environment m_env;
  mutable std::mutex m_itemsLock;
  std::vector<ODSReportItem> m_items;
  mutable std::mutex m_statusLock;
  NrbTaskStatusRecord m_lastStatus;
  std::string m_lastWritten;  // under m_statusLock
  HANDLE m_completion = nullptr;  // manual-reset, set when a transfer ends
};

// The program's message callback: takes the broker's status messages (only
// from the broker's OID) to the provider's task handlers and hands every other
// message to `next` (unhandled when there is none).
NVMASTATUS OnNvmaMessage(HNVMAMSG msg, ::NVMAProvider& provider,
                         const std::function<NVMASTATUS(HNVMAMSG)>& next = nullptr);

// The create record's pack as message data (mode 1) or response data (other
// modes); false for a failed pack or an agent error.
bool NrbPackToMessage(HNVMAMSG msg, const NrbTaskCreateRecord& record, int mode);
// A status record from a message's data (mode 1) or response data; false on
// an agent error or a refused pack. `nameTooLong` as for CNrbTaskInfo.
bool NrbUnpackFromMessage(HNVMAMSG msg, NrbTaskStatusRecord& record, int mode, bool* nameTooLong = nullptr);

}  // namespace velmoran::ods
