// The worker threads, release and reprocess through the plug-in, deletion,
// the stop time and the start and end of the background processing.
#include "quarantine-manager/processing/process_content.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/events/process_events.h"
#include "platform/com/client.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "quarantine-manager/actionlog/action_log.h"
#include "quarantine-manager/files/disk_file.h"
#include "quarantine-manager/manager/quarantine_object.h"
#include "quarantine-manager/settings/settings.h"
#include "quarantine-manager/statistics/statistics.h"
#include "quarantine-manager/store/quarantine_store.h"
#include "quarantine-manager/tools/vlt_tools.h"

namespace vlt {
namespace {

constexpr HRESULT DISP_E_EXCEPTION = MakeHr(0x80020009u);
constexpr const char* kReprocessingAction = "Reprocessing mail";
constexpr const char* kReleasingAction = "Releasing mail";
constexpr const char* kDeletingAction = "Deleting mail";
constexpr const char* kStoredPathRefused = "The stored path does not name this item's file in the quarantine store.";
enum ThreadIndex { kProcessing, kSampleSubmit, kDeleting, kWatcher };

// The local time as day of month * 1440 + hour * 60 + minute.
uint32_t StopTimeNow() {
  const CalendarTime now = LocalCalendar(plat::WallNow());
  return static_cast<uint32_t>(now.day * 1440 + now.hour * 60 + now.minute);
}

// The reason text of a failed release or reprocess: the six processing
// failures have their own, every other code its number.
std::string ProcessFailureText(HRESULT hr) {
  const auto code = static_cast<uint32_t>(hr);
  if (code >= 0x80040330u && code <= 0x80040335u) return VltProcessStatusText(static_cast<int32_t>(hr));
  return "Failed to process due to error '" + std::to_string(hr) + "'.";
}

// Waits for the process's exit, the thread's stop or the period's end:
// true when the period ended.
bool WaitForPeriod(SafeThreadStartInfo* info, uint32_t periodMs, const char* name) {
  for (;;) {
    HANDLE events[2];
    DWORD n = 0;
    if (g_hGobalExitEvent != nullptr) events[n++] = g_hGobalExitEvent;
    events[n++] = info->hStopEvent;
    const DWORD r = plat::WaitForMultiple(n, events, false, periodMs);
    if (r == WAIT_TIMEOUT) return true;
    if (r == WAIT_FAILED) {
      NVTRACE("", TRACE_ERROR, 1, "%s: waiting failed. Error = %d\n", name, static_cast<int>(plat::GetLastError()));
      return false;
    }
    if (r < WAIT_OBJECT_0 + n) {
      NVTRACE("", TRACE_INFO, 3, "%s: Exit event is fired. Exit from waiting.\n", name);
      return false;
    }
  }
}

// The item's file is one of the store's own and named for this item.
bool NamesItemsFile(const std::string& path, const std::string& id) {
  int64_t named = 0;
  return StoredNameId(plat::BaseName(path), named) && std::to_string(named) == id;
}

void CountOut(int32_t reason, uint64_t size) {
  if (g_statistics == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "CProcessContent::UpdateStatistics(): g_statistics == NULL.\n");
    return;
  }
  g_statistics->changeTotalNumItems(1, CStatistics::kSubtract);
  g_statistics->changeTotalSize(size, CStatistics::kSubtract);
  g_statistics->changeCategoryNumItems(static_cast<uint32_t>(reason), 1, CStatistics::kSubtract);
  g_statistics->changeCategorySize(static_cast<uint32_t>(reason), size, CStatistics::kSubtract);
}

}  // namespace

CProcessContent::CProcessContent() {
  NVTRACE("", TRACE_INFO, 3, "CProcessContent::CProcessContent()\n");
  try {
    m_database = std::make_unique<CVltDatabase>();
  } catch (const std::exception&) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't create vltDB object.\n");
    throw;
  }
  m_serverName = VltTools::GetStoredHostIdentity();
  m_autoDeleteQueue = std::make_unique<plat::TimerQueue>();
  m_hAutoProcessForUnsafeContentTimerQueue = std::make_unique<plat::TimerQueue>();
  m_hFailureItemsReprocessForSampleSubmitTimerQueue = std::make_unique<plat::TimerQueue>();
}

CProcessContent::~CProcessContent() {
  for (SafeThread& t : m_threads) t.SignalStop();
  const uint64_t deadline = plat::DeadlineAfter(kWorkerStopBudgetMs);
  for (SafeThread& t : m_threads) t.Stop(plat::RemainingMs(deadline));
  {
    std::lock_guard<std::mutex> g(m_timerLock);
    m_autoDeleteQueue.reset();
    m_hAutoProcessForUnsafeContentTimerQueue.reset();
    m_hFailureItemsReprocessForSampleSubmitTimerQueue.reset();
  }
  m_database.reset();
  ReleasePlugIn();
}

bool CProcessContent::StartProcessing() {
  {
    std::lock_guard<std::mutex> g(m_plugInLock);
    if (!m_IVltPlugIn) {
      const HRESULT hr = CreateFQuarantinePlugIn(m_IVltPlugIn);
      if (FAILED(hr))
        NVTRACE("", TRACE_WARNING, 1, "Failed to get IFQuarantinePlugIn interface, %X! Try to initializa later.\n",
                static_cast<unsigned>(hr));
    }
  }
  const bool quickRestart = GetStopTimeFromRegistry();
  NVTRACE("", TRACE_INFO, 3, "Initializing waitable timers at first time.\n");
  InitializeAutoDeleteTimers(quickRestart);
  InitializeAutoProcessUnsafeMessagesTimer(quickRestart);
  InitializeFailureItemsReprocessSampleSubmitMessagesTimer(quickRestart);

  struct Start {
    const char* name;
    SafeThreadProc body;
    const char* failure;
  };
  const Start starts[] = {
      {"CProcessContent::ProcessingThread", &CProcessContent::ProcessingThread,
       "Processing content thread is failed to start.\n"},
      {"CProcessContent::SampleSubmitThread", &CProcessContent::SampleSubmitThread,
       "Sample submit thread is failed to start.\n"},
      {"CProcessContent::DeletingThread", &CProcessContent::DeletingThread,
       "Deleting content thread is failed to start.\n"},
      {"CProcessContent::PolicyNotificationWatcher", &CProcessContent::PolicyNotificationWatcher,
       "Couldn't start policy notification thread.\n"},
  };
  for (size_t i = 0; i < m_threads.size(); ++i) {
    if (!m_threads[i].Start(starts[i].name, starts[i].body, this)) {
      NVTRACE("", TRACE_ERROR, 1, "%s", starts[i].failure);
      return false;
    }
  }
  NVTRACE("", TRACE_INFO, 3, "VltPlugIn is initialized. Continue processing.\n");
  return true;
}

bool CProcessContent::GetStopTimeFromRegistry() {
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVltParametersKey, key);
  DWORD stored = 0;
  if (rc == ERROR_SUCCESS) rc = key.GetDword(kStopTimeValue, stored);
  if (rc != ERROR_SUCCESS) {
    NVTRACE("", TRACE_WARNING, 3, "Couldn't read the stop time from the registry. Error = %d.\n", static_cast<int>(rc));
    return false;
  }
  // Unsigned: a stop "later" than now (another month) counts as long ago.
  return StopTimeNow() - stored < kQuickRestartMinutes;
}

void CProcessContent::SetStopTimeFromRegistry() {
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVltParametersKey, key);
  if (rc == ERROR_SUCCESS) rc = key.SetDword(kStopTimeValue, StopTimeNow());
  if (rc != ERROR_SUCCESS)
    NVTRACE("", TRACE_ERROR, 1, "Couldn't write the stop time to the registry. Error = %d.\n", static_cast<int>(rc));
}

void CProcessContent::ReleasePlugIn() {
  std::lock_guard<std::mutex> g(m_plugInLock);
  m_IVltPlugIn.reset();
}

std::string CProcessContent::SelectionServer() const {
  return VltTools::IsQuarantineDirectoryShared() ? m_serverName : std::string();
}

void CProcessContent::NotifyUserSqlIsNotAvailable(bool available) { NotifySqlAvailability(available); }

bool CProcessContent::GetIdsForAction(std::vector<std::string>& ids, int32_t action) {
  const bool ok = m_database->SelectIdsByAction(ids, action, SelectionServer());
  NotifyUserSqlIsNotAvailable(ok);
  return ok;
}

// ---- the worker threads ----

void CProcessContent::ProcessingPass() {
  std::vector<std::string> ids;
  if (!GetIdsForAction(ids, kActionReprocess))
    NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't get messages for reprocessing from db.\n");
  ProcessMessages(ids, kActionReprocess);  // what was taken before a failure
  PreparingUnsafeMessagesToRelease();
  ids.clear();
  if (!GetIdsForAction(ids, kActionRelease))
    NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't get messages for releasing from db.\n");
  ProcessMessages(ids, kActionRelease);
}

void CProcessContent::SampleSubmitPass() {
  std::vector<std::string> ids;
  if (GetIdsForAction(ids, kActionSubmitSample)) {
    NVTRACE("", TRACE_INFO, 3, "Start messages sample submitting.\n");
  } else {
    NVTRACE("", TRACE_ERROR, 1, "No messages for sample submit.\n");
  }
  SampleSubmitMessage(ids);
}

void CProcessContent::DeletingPass() {
  std::vector<std::string> ids;
  if (!GetIdsForAction(ids, kActionDelete))
    NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't get messages for processing from db.\n");
  ProcessMessages(ids, kActionDelete);
}

DWORD CProcessContent::ProcessingThread(SafeThreadStartInfo* info) {
  auto* self = static_cast<CProcessContent*>(info->lpParam);
  while (WaitForPeriod(info, kProcessingPeriodMs, "CProcessContent::ProcessingThread")) self->ProcessingPass();
  return 0;
}

DWORD CProcessContent::SampleSubmitThread(SafeThreadStartInfo* info) {
  auto* self = static_cast<CProcessContent*>(info->lpParam);
  while (WaitForPeriod(info, kSampleSubmitPeriodMs, "CProcessContent::SampleSubmitThread")) self->SampleSubmitPass();
  return 0;
}

DWORD CProcessContent::DeletingThread(SafeThreadStartInfo* info) {
  auto* self = static_cast<CProcessContent*>(info->lpParam);
  // The lowest priority: deletions give way to everything else.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) != 0)
    NVTRACE("", TRACE_ERROR, 1, "Couldn't set priority for deleting thread.\n");
  while (WaitForPeriod(info, kDeletingPeriodMs, "CProcessContent::DeletingThread")) self->DeletingPass();
  return 0;
}

void CProcessContent::PreparingUnsafeMessagesToRelease() {
  if (g_settings == nullptr || g_settings->getFinalActionOnUnsafeMessages() != 2) return;
  std::vector<std::string> ids;
  if (!GetMessagesToAutoReleaseFromDb(ids, g_settings->getMaxAttemptsProcessUnsafeMessages(), Unsafe)) {
    NVTRACE("", TRACE_ERROR, 1, "Error: Couldn't get unsafe messages to auto release.\n");
    return;
  }
  for (const std::string& id : ids) UpdateProcessActionOfItem(id, kActionReleaseAndRemove);
}

// ---- carrying out one action ----

void CProcessContent::ProcessMessages(const std::vector<std::string>& ids, int32_t action) {
  if (ids.empty()) {
    NVTRACE("", TRACE_INFO, 5, "Nothing to do for process action: '%d'. Exiting...\n", static_cast<int>(action));
    return;
  }
  NVTRACE("", TRACE_INFO, 3, "%d items for process action '%d'.\n", static_cast<int>(ids.size()),
          static_cast<int>(action));
  for (const std::string& id : ids) {
    HRESULT hr = E_FAIL;
    int code = 0;
    bool done = false;
    if (action == kActionReprocess) {
      done = ReprocessItemThroughPlugIn(id, hr);
    } else if (action == kActionRelease) {
      done = ReleaseItemThroughPlugIn(id, hr);
    } else if (action == kActionDelete) {
      done = DeleteItem(id, code);
    }
    if (done) {
      NVTRACE("", TRACE_INFO, 3, "Item with Qid = %s is successfully pass stage 1 of processing.\n", id.c_str());
      continue;
    }
    NVTRACE("", TRACE_ERROR, 1, "Error:  Couldn't process item with Qid: '%s'. Error = '%x'\n", id.c_str(),
            static_cast<unsigned>(action == kActionDelete ? code : hr));
    NVTRACE("", TRACE_INFO, 3, "Updating state for %s to 'Failed'.\n", id.c_str());
    SetProcessStateNonCritical(id, kStateFailed);
    if (action != kActionDelete && g_logger != nullptr)
      g_logger->processMailFailure(action == kActionReprocess ? kReprocessingAction : kReleasingAction, id,
                                   ProcessFailureText(hr).c_str());
  }
}

bool CProcessContent::ReprocessItemThroughPlugIn(const std::string& id, HRESULT& hr) {
  return ItemThroughPlugIn(false, id, hr);
}

bool CProcessContent::ReleaseItemThroughPlugIn(const std::string& id, HRESULT& hr) {
  return ItemThroughPlugIn(true, id, hr);
}

bool CProcessContent::ItemThroughPlugIn(bool release, const std::string& id, HRESULT& hr) {
  ContentParameters p;
  // A row gone since it was selected reads as nothing.
  if (!m_database->GetContentParametersFromDb(id, p) || p.typeId.empty()) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't get content parameters from DB.\n");
    return false;
  }
  VLT_QUARANTINE_PROCESS_INFO info;
  info.quarantineId = std::strtoll(id.c_str(), nullptr, 10);
  info.objType = static_cast<_qrnObjectType>(std::strtol(p.typeId.c_str(), nullptr, 10));
  info.reason = static_cast<int32_t>(std::strtol(p.reason.c_str(), nullptr, 10));
  info.recipients = release && !p.forwardRecipients.empty() ? p.forwardRecipients : p.recipients;
  info.storagePath = p.storagePath;
  info.metaData = p.agentMetaData;
  NVTRACE("", TRACE_INFO, 3, "quarantineId = %lld, objType = %d, recipients = %s, storagePath = %s\n",
          static_cast<long long>(info.quarantineId), static_cast<int>(info.objType), info.recipients->c_str(),
          info.storagePath->c_str());
  hr = CallPlugIn(release, info);
  return !FAILED(hr);
}

HRESULT CProcessContent::CallPlugIn(bool release, const VLT_QUARANTINE_PROCESS_INFO& info) {
  const char* method = release ? "VltReleaseQuarantinedItem" : "VltReprocessQuarantinedItem";
  auto call = [&](IFQuarantinePlugIn& plugIn) -> HRESULT {
    try {
      return release ? plugIn.VltReleaseQuarantinedItem(&info) : plugIn.VltReprocessQuarantinedItem(&info);
    } catch (...) {
      NVTRACE("", TRACE_ERROR, 1, "Catch exception in time of call %s from Vlt plugIn...\n", method);
      return DISP_E_EXCEPTION;
    }
  };
  HRESULT hr = E_FAIL;
  std::shared_ptr<IFQuarantinePlugIn> plugIn;
  {
    std::lock_guard<std::mutex> g(m_plugInLock);
    plugIn = m_IVltPlugIn;
  }
  if (plugIn) {
    hr = call(*plugIn);
    if (!plat::com::IsRpcClassFailure(hr)) {
      if (release && FAILED(hr))
        NVTRACE("", TRACE_ERROR, 1, "Submit (VltReleaseQuarantinedItem) failed, error: %X \n", static_cast<unsigned>(hr));
      if (release && SUCCEEDED(hr)) NVTRACE("", TRACE_INFO, 3, "Submit (VltReleaseQuarantinedItem) successeded!\n");
      return hr;
    }
    if (release) {
      NVTRACE("", TRACE_ERROR, 1, "Submit (VltReleaseQuarantinedItem) failed with RPC_ERROR, error: %X \n",
              static_cast<unsigned>(hr));
    } else {
      NVTRACE("", TRACE_ERROR, 1, "Submit failed, error: %X \n", static_cast<unsigned>(hr));
    }
    std::lock_guard<std::mutex> g(m_plugInLock);
    if (m_IVltPlugIn == plugIn) m_IVltPlugIn.reset();
    plugIn.reset();
  }
  {
    // A new interface, unless another thread has made one meanwhile.
    std::lock_guard<std::mutex> g(m_plugInLock);
    if (m_IVltPlugIn) {
      NVTRACE("", TRACE_INFO, 3, "Re-init interface has already been done by other thread... \n");
    } else {
      NVTRACE("", TRACE_INFO, 3, "Re-init interface ... \n");
      const HRESULT created = CreateFQuarantinePlugIn(m_IVltPlugIn);
      NVTRACE("", TRACE_INFO, 3, "CoCreateInstance returned: %X \n", static_cast<unsigned>(created));
      if (FAILED(created) && !plugIn) hr = created;
    }
    plugIn = m_IVltPlugIn;
  }
  if (!plugIn) return hr;
  if (release) NVTRACE("", TRACE_INFO, 3, "Try again release quarantined item ... \n");
  hr = call(*plugIn);
  if (plat::com::IsRpcClassFailure(hr)) {
    std::lock_guard<std::mutex> g(m_plugInLock);
    if (m_IVltPlugIn == plugIn) m_IVltPlugIn.reset();
  }
  return hr;
}

bool CProcessContent::DeleteItem(const std::string& id, int& code) {
  code = 0;
  std::string path;
  if (!m_database->GetItemStoragePath(id, path)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't get path for QId = %s\n", id.c_str());
    code = 3;
    return false;
  }
  // A row without a path has no file; a path that does not name this
  // item's own store file is never deleted.
  const bool noPath = path.find_first_not_of(' ') == std::string::npos;
  int error = 0;
  if (!noPath && !NamesItemsFile(path, id)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't delete mail for QId %s: '%s' is not its stored file.\n", id.c_str(),
            path.c_str());
    if (g_logger != nullptr) g_logger->processMailFailure(kDeletingAction, id, kStoredPathRefused);
    code = 3;
    return false;
  }
  if (!noPath) {
    if (::unlink(path.c_str()) == 0) {
      RemoveEmptyQuarantineDirectory(path);
    } else if (errno == ENOENT || errno == ENOTDIR) {
      NVTRACE("", TRACE_WARNING, 3, "Couldn't delete file '%s' (Error = %d). But not interpret as the error.\n",
              path.c_str(), errno);
    } else {
      error = errno;
      NVTRACE("", TRACE_ERROR, 1, "Couldn't delete file %s. Error = %d\n", path.c_str(), error);
    }
  }
  if (error != 0) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't delete mail for QId %s. Error = %d\n", id.c_str(), error);
    if (g_logger != nullptr) g_logger->processMailFailure(kDeletingAction, id, std::strerror(error));
    code = 3;
    return false;
  }
  int32_t size = 0, number = 0, reason = 0;
  if (!m_database->GetMailParams(size, number, reason, id)) size = 0;
  if (!m_database->DeleteMailFromDb(id)) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't remove mail with QId %s from DB.\n", id.c_str());
    if (g_logger != nullptr)
      g_logger->processMailFailure(kDeletingAction, id,
                                   "Couldn't remove mail from Quarantine Database. Unspecified error.");
    code = 4;
    return false;
  }
  if (g_logger != nullptr) g_logger->processMailSuccess(kDeletingAction, id);
  CountOut(reason, size > 0 ? static_cast<uint64_t>(size) : 0);
  return true;
}

void CProcessContent::SetProcessStateNonCritical(const std::string& id, int16_t state) {
  if (!m_database->SetProcessState(std::strtoll(id.c_str(), nullptr, 10), state))
    NVTRACE("", TRACE_ERROR, 1, "Couldn't update ProcessState for Qid: %s. Not critical error.\n", id.c_str());
}

bool CProcessContent::UpdateProcessActionOfItem(const std::string& id, int16_t action) {
  if (m_database->UpdateProcessAction(id, action)) return true;
  NVTRACE("", TRACE_ERROR, 1, "Couldn't update ProcessAction for Qid: %s.\n", id.c_str());
  return false;
}

DWORD CProcessContent::PolicyNotificationWatcher(SafeThreadStartInfo* info) {
  auto* self = static_cast<CProcessContent*>(info->lpParam);
  for (;;) {
    // In this order: exit, the three changes, the thread's own stop.
    HANDLE events[5];
    DWORD kinds[5];
    DWORD n = 0;
    auto add = [&](HANDLE h, DWORD kind) {
      if (h == nullptr) return;
      events[n] = h;
      kinds[n++] = kind;
    };
    add(g_hGobalExitEvent, 0);
    add(g_hReprocessParamsChangedEvent, 1);
    add(g_hReprocessUnsafeMessagesTimeOutChangedEvent, 2);
    add(g_hSampleSubmitMessagesTimeOutChangedEvent, 3);
    add(info->hStopEvent, 0);
    const DWORD r = plat::WaitForMultiple(n, events, false, INFINITE);
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + n) {
      NVTRACE("", TRACE_ERROR, 1,
              "Error occured in time of waiting at CProcessContent::PolicyNotificationWatcher. Exit from waiting.\n");
      return 1;
    }
    switch (kinds[r - WAIT_OBJECT_0]) {
      case 1:
        self->InitializeAutoDeleteTimers(true);
        break;
      case 2:
        self->InitializeAutoProcessUnsafeMessagesTimer(true);
        break;
      case 3:
        self->InitializeFailureItemsReprocessSampleSubmitMessagesTimer(true);
        break;
      default:
        NVTRACE("", TRACE_INFO, 3,
                "CProcessContent::PolicyNotificationWatcher: Exit event is fired. Exit from waiting.\n");
        return 0;
    }
  }
}

}  // namespace vlt
