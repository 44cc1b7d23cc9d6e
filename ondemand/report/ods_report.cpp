#include "ondemand/report/ods_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/alerts/alert_record.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "ondemand/report/alerts.h"
#include "platform/bytes.h"
#include "platform/timers/clock.h"

namespace velmoran::ods {

namespace {

// The report whose transfer is under way; its task handler reaches it here
// (the provider's handlers are plain functions). Set and cleared around the
// handler's registration, read under the provider's lock.
std::atomic<ODSReport*> g_transferReport{nullptr};

// Statuses that arrived before a handler for their task was added: the broker
// may finish a transfer before the sender has read the task id from the
// create call's answer. The latest few are kept for the sender to claim.
constexpr size_t kMaxEarlyStatuses = 16;
std::mutex g_earlyLock;
std::deque<std::vector<uint8_t>> g_earlyStatuses;

void KeepEarlyStatus(std::vector<uint8_t> record) {
  std::lock_guard<std::mutex> g(g_earlyLock);
  if (g_earlyStatuses.size() >= kMaxEarlyStatuses) g_earlyStatuses.pop_front();
  g_earlyStatuses.push_back(std::move(record));
}

std::optional<std::vector<uint8_t>> TakeEarlyStatus(uint32_t taskId) {
  std::lock_guard<std::mutex> g(g_earlyLock);
  for (auto it = g_earlyStatuses.begin(); it != g_earlyStatuses.end(); ++it)
    if (it->size() >= 6 && plat::LoadU32le(it->data() + 2) == taskId) {
      auto record = std::move(*it);
      g_earlyStatuses.erase(it);
      return record;
    }
  return std::nullopt;
}

std::optional<std::string> ProcessExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ComputerName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) return {};
  return std::string(buffer).substr(0, 15);  // the name as a 16-character buffer holds it
}

std::string TaskFileName(const std::string& taskName) {
  std::string name = taskName.empty() ? std::string("empty") : taskName;
  for (char& c : name)
    if (std::strchr("/\\:*?\"<>|", c) != nullptr && c != '\0') c = '_';
  return name;
}

const Alert<0>& CompletionAlert(int type) {
  switch (ReportKind(type)) {
    case 0:
      return alerts::kManualScanReport;
    case 1:
      return alerts::kInitialScanReport;
    default:
      return alerts::kScheduledTaskReport;
  }
}

// The report's file name as the alert shows it: the part after the last
// separator; the whole text when it has none after its first character;
// empty for a text shorter than 4 characters.
std::string AlertFileName(const char* field) {
  const std::string path(field);
  if (path.size() < 4) return {};
  const size_t at = path.find_last_of("/\\");
  if (at == std::string::npos || at == 0) return path;
  return path.substr(at + 1);
}

}  // namespace

ODSReport::ODSReport(Environment environment) : m_env(std::move(environment)) {
  NVTRACE("", TRACE_INFO, 0, "ODSReport::ODSReport()\n");
  if (!m_env.executablePath) m_env.executablePath = ProcessExecutablePath;
  m_completion = NvCreateEvent(true, true);
  if (m_completion == nullptr)
    NVTRACE("", TRACE_ERROR, 0, "CreateEvent() failed with error 0x%08X\n", static_cast<unsigned>(errno));
}

ODSReport::~ODSReport() {
  NVTRACE("", TRACE_INFO, 0, "ODSReport::~ODSReport()\n");
  if (m_completion != nullptr) NvCloseHandle(m_completion);
}

void ODSReport::ClearItems() {
  std::lock_guard<std::mutex> g(m_itemsLock);
  m_items.clear();
}

std::vector<ODSReportItem> ODSReport::Items() const {
  std::lock_guard<std::mutex> g(m_itemsLock);
  return m_items;
}

void ODSReport::AddReportItem(const CScanResultList& results, const char* url) {
  NVTRACE("", TRACE_INFO, 0, "ODSReport::AddReportItem()\n");
  struct Context {
    std::vector<ODSReportItem>* list;
    const char* url;
  } context{nullptr, url};
  std::lock_guard<std::mutex> g(m_itemsLock);
  context.list = &m_items;
  results.ForEach(
      [](const CScanResult& info, void* c, void*) {
        NVTRACE("", TRACE_INFO, 0, "prv_AddReportItem()\n");
        auto* ctx = static_cast<Context*>(c);
        try {
          ODSReportItem item;
          item.m_szUrl = ctx->url != nullptr ? ctx->url : "";
          item.m_szAttachment = info.FileName;
          item.m_szVirus = info.Message;
          item.m_szAction = info.ActionText;
          item.m_szQuarantined = info.QuarantineId;
          item.m_Size = info.FileSize;
          item.m_reportAsInfection = info.Kind() == kFindingInfection || info.Kind() == kFindingGrayware;
          ctx->list->push_back(item);
          NVTRACE("", TRACE_INFO, 1, "m_szUrl: %s\n", item.m_szUrl.c_str());
          NVTRACE("", TRACE_INFO, 1, "m_szAttachment: %s\n", item.m_szAttachment.c_str());
          NVTRACE("", TRACE_INFO, 1, "m_szVirus: %s\n", item.m_szVirus.c_str());
          NVTRACE("", TRACE_INFO, 1, "m_szAction: %s\n", item.m_szAction.c_str());
          NVTRACE("", TRACE_INFO, 1, "m_szQuarantined: %s\n", item.m_szQuarantined.c_str());
          NVTRACE("", TRACE_INFO, 1, "m_Size: %lu\n", static_cast<unsigned long>(item.m_Size));
          NVTRACE("", TRACE_INFO, 1, "m_reportAsInfection: %d\n", item.m_reportAsInfection ? 1 : 0);
        } catch (const std::bad_alloc&) {
          // The detection is missing from the report.
        }
      },
      &context, nullptr);
}

std::string ODSReport::ReportPath(int type, const ODSSettingsValues& task) const {
  const auto exe = m_env.executablePath();
  if (!exe || exe->empty()) return kFixedReportName;
  const std::string dir = exe->substr(0, exe->find_last_of('/') + 1);
  if (ReportKind(type) != 2) return dir + kFixedReportName;
  const std::string reports = dir + kReportsFolder;
  NVTRACE("", TRACE_INFO, 0, "SODS reports folder: %s\n", reports.c_str());
  ::mkdir(reports.c_str(), 0755);  // an existing folder, or a failure, shows when the file is written
  const time_t now = plat::WallSeconds();
  struct tm local {};
  char stamp[32] = "00000000000000";
  if (localtime_r(&now, &local) != nullptr) {
    std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  } else {
    NVTRACE("", TRACE_ERROR, 0, "localtime() failed\n");
  }
  return reports + "/" + TaskFileName(task.TaskName) + "_" + stamp + ".htm";
}

bool ODSReport::WriteReportFile(const std::string& path, time_t start, time_t end, int type,
                                const ODSSettingsValues& task) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    NVTRACE("", TRACE_ERROR, 0, "Cannot create the report's file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = false;
  try {
    const std::vector<ODSReportItem> items = Items();
    const ODSStatistics statistics = m_env.statistics != nullptr ? m_env.statistics->Copy() : ODSStatistics{};
    ReportDocumentInput input;
    input.items = &items;
    input.statistics = &statistics;
    input.task = &task;
    input.type = type;
    input.start = start;
    input.end = end;
    input.now = plat::WallSeconds();
    input.computerName = ComputerName();
    XHTMLBuilder builder(fd);
    WriteReportDocument(builder, input);
    builder.Close();
    ok = ::fsync(fd) == 0;
    if (!ok) NVTRACE("", TRACE_ERROR, 0, "Cannot write the report's file %s: %s\n", path.c_str(), std::strerror(errno));
  } catch (const std::exception& e) {
    NVTRACE("", TRACE_ERROR, 0, "%s\n", e.what());
  }
  ::close(fd);
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    NVTRACE("", TRACE_ERROR, 0, "Cannot replace the report's file %s: %s\n", path.c_str(), std::strerror(errno));
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool ODSReport::CreateReport(time_t start, time_t end, int type, const ODSSettingsValues& task) {
  NVTRACE("", TRACE_INFO, 0, "ODSReport::CreateReport()\n");
  SeTranslatorScope translator;
  try {
    const std::string path = ReportPath(type, task);
    NVTRACE("", TRACE_INFO, 0, "Report's file: %s\n", path.c_str());
    if (!WriteReportFile(path, start, end, type, task)) return false;
    {
      std::lock_guard<std::mutex> g(m_statusLock);
      m_lastWritten = path;
    }
    if (ReportKind(type) == 2 && m_env.setTaskReport) m_env.setTaskReport(task.TaskID, path);
    const uint32_t severity =
        CompletionAlertSeverity(m_env.statistics != nullptr ? m_env.statistics->Copy() : ODSStatistics{});
    bool transferred = false;
    const NVMASTATUS status = NrbSendReport(path, type, severity, &transferred);
    if ((status >> 30) != 0) {
      NVTRACE("", TRACE_ERROR, 0, "NrbSendReport() failed : %x\n", status);
      return false;
    }
    if (!transferred) {
      NVTRACE("", TRACE_ERROR, 0, "NrbSendReport() failed : the broker did not report the transfer done\n");
      return false;
    }
    return true;
  } catch (const SE_Exception& e) {
    ReportSeException(e);
    return false;
  } catch (const std::exception& e) {
    NVTRACE("", TRACE_ERROR, 0, "***EXCEPTION!!! %s\n", e.what());
    return false;
  }
}

std::string ODSReport::LastWrittenPath() const {
  std::lock_guard<std::mutex> g(m_statusLock);
  return m_lastWritten;
}

NrbTaskStatusRecord ODSReport::LastTransferStatus() const {
  std::lock_guard<std::mutex> g(m_statusLock);
  return m_lastStatus;
}

void ODSReport::OnTransferStatus(const NrbTaskStatusRecord& status) {
  {
    std::lock_guard<std::mutex> g(m_statusLock);
    const std::string kept = m_lastStatus.fileName;
    m_lastStatus = status;
    // A status without a usable name keeps the path copied at the start.
    if (status.fileName[0] == '\0') std::snprintf(m_lastStatus.fileName, kNrbFileNameField, "%s", kept.c_str());
  }
  NvSetEvent(m_completion);
}

void ODSReport::prv_ReportTaskHandler(const uint8_t* record, size_t size) {
  NVTRACE("", TRACE_INFO, 0, "prv_ReportTaskHandler\n");
  NrbTaskStatusRecord status;
  if (!NrbTaskStatusRecord::Decode(record, size, status)) return;
  NVTRACE("", TRACE_INFO, 0, "--- Nrb Task status:\n");
  NVTRACE("", TRACE_INFO, 0, "TASK identifier.....%d\n", static_cast<int>(status.taskId));
  NVTRACE("", TRACE_INFO, 0, "TASK status.........%d\n", static_cast<int>(status.status));
  NVTRACE("", TRACE_INFO, 0, "TASK last event.....%d\n", static_cast<int>(status.lastEvent));
  NVTRACE("", TRACE_INFO, 0, "File name...........%s\n", status.fileName);
  NVTRACE("", TRACE_INFO, 0, "Bytes copied........%u\n", status.bytesCopied);
  if (status.lastEvent != kNrbEventDone && status.lastEvent != kNrbEventFailed) return;
  if (ODSReport* report = g_transferReport.load()) report->OnTransferStatus(status);
}

NVMASTATUS ODSReport::NrbSendReport(const std::string& path, int type, uint32_t severity, bool* transferred) {
  NVTRACE("", TRACE_INFO, 0, "ODSReport::NrbSendReport()\n");
  if (transferred != nullptr) *transferred = false;
  SeTranslatorScope translator;
  try {
    const HNVMAMODULE session = m_env.provider != nullptr ? m_env.provider->getSession() : nullptr;
    NVTRACE("", TRACE_INFO, 0, "Get NVMA communication mode.\n");
    int32_t mode = NVMA_MODE_NETWORK;
    ZbpGetPolicyInt(session, NVMA_COMM_MODE_OID, &mode, NVMA_MODE_NETWORK);
    if (mode != NVMA_MODE_NETWORK) {
      NVTRACE("", TRACE_INFO, 0, "NVMA communication mode is 'stand-alone'.\n");
      NVTRACE("", TRACE_INFO, 0, "Skip sending scan report and alert.\n");
      if (transferred != nullptr) *transferred = true;
      return NVMA_OK;
    }
    {
      std::lock_guard<std::mutex> g(m_statusLock);
      m_lastStatus = NrbTaskStatusRecord{};
      std::snprintf(m_lastStatus.fileName, kNrbFileNameField, "%s", path.c_str());
    }
    NVTRACE("", TRACE_INFO, 0, "NVMA communication mode is 'network'.\n");
    NVTRACE("", TRACE_INFO, 0, "Sending the report %s to NRB\n", path.c_str());

    NrbTaskCreateRecord create;
    create.path = path;
    ZbPolicyVar oid = nullptr;
    HNVMAMSG msg = nullptr;
    if (ZbpCreatePolicyOID(NVMA_NRB_HANDLER_OID, &oid) != ZBP_OK) {
      NVTRACE("", TRACE_ERROR, 0, "Error: Can't create Nrb OID\n");
    } else if (NVMACreateMessage(NRBM_ACTIVATE_TASK, &msg) != NVMA_OK) {
      NVTRACE("", TRACE_ERROR, 0, "Error: Couldn't create 'NRBM_ACTIVATE_TASK'\n");
      ZbpClose(oid);
    } else {
      if (!NrbPackToMessage(msg, create, 1)) NVTRACE("", TRACE_ERROR, 0, "Error: Can't set message data\n");
      const NVMASTATUS sent = NVMASendMessage(session, oid, msg, kNrbSendTimeoutMs);
      if (!NvmaSucceeded(sent)) {
        NVTRACE("", TRACE_ERROR, 0, "Error: Send message <Create NRB Task message> retCode= %x\n", sent);
      } else {
        uint8_t idBytes[4] = {};
        uint32_t size = 0;
        uint32_t taskId = 0;
        if (NVMAGetResponseDataSize(msg, &size) == NVMA_OK && size == 4 &&
            NVMAGetResponseData(msg, idBytes, sizeof(idBytes)) == NVMA_OK)
          taskId = plat::LoadU32le(idBytes);
        NVTRACE("", TRACE_INFO, 0, "Nrb task created, task id:%u\n", taskId);
        NvResetEvent(m_completion);
        g_transferReport.store(this);
        if (!m_env.provider->AddTaskHandler(taskId, &ODSReport::prv_ReportTaskHandler)) {
          NVTRACE("", TRACE_ERROR, 0, "g_theNVMAProvider->AddTaskHandler() : failed!\n");
        } else {
          if (auto early = TakeEarlyStatus(taskId)) prv_ReportTaskHandler(early->data(), early->size());
          NVTRACE("", TRACE_INFO, 0, "Wait until Nrb task (id:%d) is completed\n", static_cast<int>(taskId));
          const DWORD waited = NvWaitForObject(m_completion, kNrbTransferWaitMs);
          // Removed before the status is read: no handler call runs after this.
          m_env.provider->DeleteTaskHandler(taskId, &ODSReport::prv_ReportTaskHandler);
          if (waited == WAIT_OBJECT_0 && LastTransferStatus().lastEvent == kNrbEventDone) {
            NVTRACE("", TRACE_INFO, 0, "Nrb task was successfully performed.\n");
            if (transferred != nullptr) *transferred = true;
          } else if (waited != WAIT_OBJECT_0) {
            NVTRACE("", TRACE_ERROR, 0, "Nrb task (id:%u) did not end within %u ms\n", taskId, kNrbTransferWaitMs);
          } else {
            NVTRACE("", TRACE_ERROR, 0, "Nrb task (id:%u) failed\n", taskId);
          }
        }
        g_transferReport.store(nullptr);
      }
      NVMADeleteMessage(msg);
      ZbpClose(oid);
    }
    return SendCompletionAlert(type, severity);
  } catch (const SE_Exception& e) {
    ReportSeException(e);
    g_transferReport.store(nullptr);
    return 0x80004005u;
  } catch (const std::exception& e) {
    NVTRACE("", TRACE_ERROR, 0, "***EXCEPTION!!! %s\n", e.what());
    g_transferReport.store(nullptr);
    return 0x80004005u;
  }
}

NVMASTATUS ODSReport::SendCompletionAlert(int type, uint32_t severity) {
  const Alert<0>& entry = CompletionAlert(type);
  const uint32_t raised = ReportOutcome(type) == 1 ? 2 : ReportOutcome(type) == 2 ? 3 : severity;
  const std::string fullPath = LastTransferStatus().fileName;
  AlertRecord record;
  record.sizeMarker = ALERT_RECORD_WIDE;
  record.sourceOid = oid::kProductArea;
  try {
    record.sourceName = LoadUserLangString(2001);
  } catch (const ReportError&) {
    record.sourceName = "nvstrods";  // the program's name when the text is missing
  }
  record.alertId = entry.id;
  record.severity = static_cast<uint16_t>(raised);
  record.textA = AlertFileName(fullPath.c_str());
  record.textB = "";
  record.flag = 1;
  const HNVMAMODULE session = m_env.provider != nullptr ? m_env.provider->getSession() : nullptr;
  const NVMASTATUS status = SendAlertMessage(session, &record, kNrbSendTimeoutMs, 0);
  if (!NvmaSucceeded(status)) {
    NVTRACE("", TRACE_ERROR, 0, "SendAlert() for %d alert fail [%X].\n", entry.id, status);
  } else {
    NVTRACE("", TRACE_INFO, 0, "SendAlert() OK [trap: %u, severity: %u].\n", entry.id, raised);
    NVTRACE("", TRACE_INFO, 0, "Report filename: %s (full path: %s).\n", record.textA->c_str(), fullPath.c_str());
  }
  return status;
}

NVMASTATUS OnNvmaMessage(HNVMAMSG msg, ::NVMAProvider& provider, const std::function<NVMASTATUS(HNVMAMSG)>& next) {
  NVMASTATUS status = NVMA_OK;
  if (NVMAGetMessageID(msg) == NRB_TASK_STATUS) {
    NVTRACE("", TRACE_INFO, 0, "'NRB_TASK_STATUS' message is recieved.\n");
    const char* source = NVMAGetMessageSource(msg);
    NrbTaskStatusRecord record;
    bool nameTooLong = false;
    if (source == nullptr || std::strcmp(source, NVMA_NRB_HANDLER_OID) != 0) {
      NVTRACE("", TRACE_ERROR, 0, "'NRB_TASK_STATUS' from %s ignored: not the broker.\n", source ? source : "?");
    } else if (!NrbUnpackFromMessage(msg, record, 1, &nameTooLong)) {
      NVTRACE("", TRACE_ERROR, 0, "Can't get data from 'NRB_TASK_STATUS' message.\n");
    } else {
      if (nameTooLong)
        NVTRACE("", TRACE_ERROR, 0, "File name of NRB task %u does not fit %u bytes: refused, path kept.\n",
                record.taskId, static_cast<unsigned>(kNrbFileNameField - 1));
      auto bytes = record.Encode();
      if (!provider.HandleTask(bytes.data(), bytes.size())) KeepEarlyStatus(std::move(bytes));
    }
    return next ? next(msg) : status;
  }
  return next ? next(msg) : NVMA_E_UNHANDLED;
}

bool NrbPackToMessage(HNVMAMSG msg, const NrbTaskCreateRecord& record, int mode) {
  CNrbPackInfo pack;
  if (!pack.Pack(record)) return false;
  const auto size = static_cast<uint32_t>(pack.GetCount());
  const NVMASTATUS st =
      mode == 1 ? NVMASetMessageData(msg, pack.GetData(), size) : NVMASetResponseData(msg, pack.GetData(), size);
  return st == NVMA_OK;
}

bool NrbUnpackFromMessage(HNVMAMSG msg, NrbTaskStatusRecord& record, int mode, bool* nameTooLong) {
  uint32_t size = 0;
  const NVMASTATUS st = mode == 1 ? NVMAGetMessageDataSize(msg, &size) : NVMAGetResponseDataSize(msg, &size);
  if (st != NVMA_OK) return false;
  std::vector<uint8_t> bytes(size);
  if (size > 0 && (mode == 1 ? NVMAGetMessageData(msg, bytes.data(), size)
                             : NVMAGetResponseData(msg, bytes.data(), size)) != NVMA_OK)
    return false;
  try {
    CNrbTaskInfo info;
    info.Load(bytes.data(), bytes.size());
    return info.Unpack(record, nameTooLong);
  } catch (eaerrcode) {
    return false;
  }
}

}  // namespace velmoran::ods
