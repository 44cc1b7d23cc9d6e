#include "service/scheduling/scheduled_tasks.h"

#include <strings.h>

#include <memory>
#include <mutex>
#include <vector>

#include "foundation/crash/crash_handler.h"
#include "foundation/policy/product_oids.h"
#include "foundation/sync/safe_thread.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "platform/com/unknown.h"
#include "platform/kobj/kobj.h"
#include "service/scheduling/work_item.h"

namespace velmoran::scheduling {

namespace {

using plat::com::ComPtr;
using scheduler::ITask;
using scheduler::ITaskScheduler;

std::mutex g_lock;  // guards the three below
ScheduledTasksHooks g_hooks;
std::unique_ptr<SafeThread> g_thread;
std::function<void(int)> g_beforeCleanUpStore;  // test seam

ScheduledTasksHooks Hooks() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_hooks;
}

HRESULT CreateScheduler(const ScheduledTasksHooks& hooks, ITaskScheduler** out) {
  if (hooks.createScheduler) return hooks.createScheduler(out);
  return scheduler::CreateTaskScheduler(scheduler::CLSID_CTaskScheduler, scheduler::IID_ITaskScheduler,
                                        reinterpret_cast<void**>(out));
}

// A policy table read whole, closed when it goes.
struct PolicyTable {
  ZbPolicyVar var = nullptr;
  uint32_t rows = 0;
  ~PolicyTable() {
    if (var) ZbpClose(var);
  }
  PolicyTable() = default;
  PolicyTable(const PolicyTable&) = delete;
  PolicyTable& operator=(const PolicyTable&) = delete;
};

// Reads the private table (`own`) or "Scheduled Operations" with its row
// count; a failure is traced with the table's name.
bool ReadTable(PolicySession session, bool own, PolicyTable& table) {
  int32_t rc = ZbpGetPolicy(session, own ? oid::kPrivateScheduledTasksTable : oid::kScheduledTasksTable, &table.var);
  if (rc != ZBP_OK) {
    if (own)
      NVTRACE("", TRACE_ERROR, 0, "Failed reading the policy table (private scheduled tasks) with error: %d\n", rc);
    else
      NVTRACE("", TRACE_ERROR, 0, "Failed reading the policy table (Scheduled Operations) with error: %d\n", rc);
    return false;
  }
  uint32_t columns = 0;
  rc = ZbpGetTableDimensions(table.var, &table.rows, &columns);
  if (rc != ZBP_OK) {
    if (own)
      NVTRACE("", TRACE_ERROR, 0,
              "Failed reading the dimensions of the policy table (private scheduled tasks) with error: %d\n", rc);
    else
      NVTRACE("", TRACE_ERROR, 0,
              "Failed reading the dimensions of the policy table (Scheduled Operations) with error: %d\n", rc);
    return false;
  }
  return true;
}

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

enum class CleanUp { Done, Failed, Changed };

CleanUp CleanUpOnce(PolicySession session, int attempt) {
  PolicyTable own, scheduled;
  if (!ReadTable(session, true, own) || !ReadTable(session, false, scheduled)) return CleanUp::Failed;
  NVTRACE("", TRACE_INFO, 0, "rows_prv_tbl = %d, rows_sch_tbl = %d\n", static_cast<int>(own.rows),
          static_cast<int>(scheduled.rows));
  std::vector<std::string> existing;
  for (uint32_t r = 0; r < scheduled.rows; ++r) {
    std::string id;
    GetPolicyCellString(scheduled.var, r, 0, &id, nullptr);
    if (!id.empty()) existing.push_back(std::move(id));
  }
  bool removed = false;
  for (uint32_t r = own.rows; r-- > 0;) {
    std::string id;
    GetPolicyCellString(own.var, r, 0, &id, nullptr);
    bool found = false;
    for (const auto& e : existing) found = found || SameText(e, id);
    if (found) continue;
    if (int32_t rc = ZbpRemoveRow(own.var, r); rc != ZBP_OK)
      NVTRACE("", TRACE_ERROR, 0, "Failed remove private scheduled tasks table row with error: %d\n", rc);
    else
      removed = true;
  }
  if (!removed) return CleanUp::Done;
  std::function<void(int)> beforeStore;
  {
    std::lock_guard<std::mutex> g(g_lock);
    beforeStore = g_beforeCleanUpStore;
  }
  if (beforeStore) beforeStore(attempt);
  const int32_t rc = PolicyClientSetPolicy(session, own.var);
  if (rc == ZBP_E_TABLE_CHANGED) return CleanUp::Changed;
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 0, "Failed saving the policy table (private scheduled tasks) with error: %d\n", rc);
    return CleanUp::Failed;
  }
  return CleanUp::Done;
}

// One work item for one row; false when the row was skipped.
bool MakeWorkItem(ITaskScheduler* its, PolicyTable& table, uint32_t row, const ScannerLocation& scanner) {
  std::string taskId, name;
  int32_t enabled = 0, recurrence = 0, firstStart = 0;
  GetPolicyCellString(table.var, row, 0, &taskId, nullptr);
  GetPolicyCellInt(table.var, row, 1, &enabled, 0);
  GetPolicyCellString(table.var, row, 2, &name, nullptr);
  GetPolicyCellInt(table.var, row, 3, &recurrence, 0);
  GetPolicyCellInt(table.var, row, 4, &firstStart, 0);
  if (taskId.empty()) return false;
  if (!IsAcceptableTaskId(taskId)) {
    NVTRACE("", TRACE_WARNING, 0, "Scheduled task in row %u skipped: its TaskID is not acceptable\n", row);
    return false;
  }
  const std::string itemName = WorkItemName(name, taskId);
  ComPtr<ITask> task;
  plat::com::IUnknown* made = nullptr;
  HRESULT hr = its->NewWorkItem(itemName, scheduler::CLSID_CTask, scheduler::IID_ITask, &made);
  if (FAILED(hr) || made == nullptr) {
    NVTRACE("", TRACE_ERROR, 0, "NewWorkItem(%s) Failed : 0x%08X\n", itemName.c_str(), static_cast<unsigned>(hr));
    return false;
  }
  task = ComPtr<ITask>::Adopt(static_cast<ITask*>(made));
  auto check = [](HRESULT result, const char* call) {
    if (FAILED(result)) NVTRACE("", TRACE_ERROR, 0, "%s Failed : 0x%08X\n", call, static_cast<unsigned>(result));
  };
  check(task->SetComment(kWorkItemComment), "SetComment()");
  check(task->SetApplicationName(scanner.path), "SetApplicationName()");
  check(task->SetParameters(WorkItemParameters(taskId)), "SetParameters()");
  check(task->SetPriority(kWorkItemPriority), "SetPriority()");
  check(task->SetMaxRunTime(scheduler::kUnlimitedRunTime), "SetMaxRunTime()");
  check(task->SetWorkingDirectory(scanner.directory), "SetWorkingDirectory()");
  check(task->SetFlags(scheduler::TASK_FLAG_INTERACTIVE | (enabled == 0 ? scheduler::TASK_FLAG_DISABLED : 0)),
        "SetFlags()");
  check(task->SetAccountInformation("", nullptr), "SetAccountInformation()");
  WORD index = 0;
  ComPtr<scheduler::ITaskTrigger> trigger;
  hr = task->CreateTrigger(&index, trigger.put());
  if (FAILED(hr) || !trigger) {
    NVTRACE("", TRACE_ERROR, 0, "CreateTrigger() Failed : 0x%08X\n", static_cast<unsigned>(hr));
    return false;
  }
  scheduler::TASK_TRIGGER record;
  if (!MakeTrigger(recurrence, firstStart, &record)) {
    NVTRACE("", TRACE_ERROR, 0, "localtime() Failed\n");
    return false;
  }
  check(trigger->SetTrigger(record), "SetTrigger()");
  ComPtr<scheduler::IPersistFile> file;
  hr = task->QueryInterface(scheduler::IID_IPersistFile, file.put_void());
  if (SUCCEEDED(hr) && file) hr = file->Save(nullptr, 1);
  if (FAILED(hr)) {
    NVTRACE("", TRACE_ERROR, 0, "Saving the scheduled task {%s} Failed : 0x%08X\n", itemName.c_str(),
            static_cast<unsigned>(hr));
    return false;
  }
  NVTRACE("", TRACE_INFO, 0, "Scheduled Task {%s} has been successfully created.\n", itemName.c_str());
  return true;
}

DWORD ManagerThread(SafeThreadStartInfo* info) {
  for (;;) {
    // The pause in which further wake-ups fold into this synchronisation.
    HANDLE serviceStop = g_hServStopEvent.load();
    plat::WaitForSingle(serviceStop ? serviceStop : info->hStopEvent, kWakeFoldingMs);
    if (HANDLE wake = g_hScheduledTasksEvent.load()) plat::ResetEvent(wake);
    NVTRACE("", TRACE_INFO, 0, "Synchronizing scheduled tasks with policy.\n");
    UpdateScheduledTasks();
    HANDLE handles[3];
    DWORD count = 0;
    handles[count++] = info->hStopEvent;
    if (HANDLE stop = g_hServStopEvent.load()) handles[count++] = stop;
    HANDLE wake = g_hScheduledTasksEvent.load();
    if (wake) handles[count++] = wake;
    const DWORD w = plat::WaitForMultiple(count, handles, false, INFINITE);
    if (!wake || w != WAIT_OBJECT_0 + count - 1) return 0;
  }
}

}  // namespace

void SetScheduledTasksHooks(ScheduledTasksHooks hooks) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hooks = std::move(hooks);
}

bool StartScheduledTasksManager(ScheduledTasksHooks hooks) {
  StopScheduledTasksManager();
  SetScheduledTasksHooks(std::move(hooks));
  auto thread = std::make_unique<SafeThread>();
  if (!thread->Start("ScheduledTasksManager", ManagerThread, nullptr)) return false;
  std::lock_guard<std::mutex> g(g_lock);
  g_thread = std::move(thread);
  return true;
}

void WakeScheduledTasksManager() {
  if (HANDLE wake = g_hScheduledTasksEvent.load()) plat::SetEvent(wake);
}

void SignalScheduledTasksStop() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_thread) g_thread->SignalStop();
}

void StopScheduledTasksManager() {
  std::unique_ptr<SafeThread> thread;
  {
    std::lock_guard<std::mutex> g(g_lock);
    thread = std::move(g_thread);
  }
  if (thread) thread->Stop(kManagerStopMs);
}

void UpdateScheduledTasks() {
  NvGuardedCall([] {
    const ScheduledTasksHooks hooks = Hooks();
    const ScannerLocation scanner = LocateScanner(hooks.scannerDirectory);
    NVTRACE("", TRACE_INFO, 0, "The On-Demand Scanner filename: %s\n", scanner.path.c_str());
    PolicySession session = hooks.policySession ? hooks.policySession() : nullptr;
    if (session == nullptr) {
      NVTRACE("", TRACE_WARNING, 0, "NVMA session is not ready\n");
      return;
    }
    LocalScheduledTasksCleanUp(session);
    PolicyTable table;
    if (!ReadTable(session, false, table)) return;
    ComPtr<ITaskScheduler> its;
    const HRESULT hr = CreateScheduler(hooks, its.put());
    if (FAILED(hr) || !its) {
      NVTRACE("", TRACE_ERROR, 0, "CoCreateInstance(IID_ITaskScheduler) Failed : 0x%08X\n",
              static_cast<unsigned>(hr));
      return;
    }
    DeleteScheduledTasksForApp(scanner.path, its.get());
    for (uint32_t r = 0; r < table.rows; ++r) MakeWorkItem(its.get(), table, r, scanner);
  });
}

bool LocalScheduledTasksCleanUp(PolicySession session) {
  return NvGuardedCall([session]() -> bool {
    for (int attempt = 0; attempt < kCleanUpAttempts; ++attempt) {
      switch (CleanUpOnce(session, attempt)) {
        case CleanUp::Done:
          return true;
        case CleanUp::Failed:
          return false;
        case CleanUp::Changed:
          NVTRACE("", TRACE_INFO, 0, "The private scheduled tasks table was changed meanwhile: reading it again\n");
          break;
      }
    }
    NVTRACE("", TRACE_ERROR, 0, "Failed saving the policy table (private scheduled tasks) with error: %d\n",
            ZBP_E_TABLE_CHANGED);
    return false;
  });
}

void DeleteScheduledTasksForApp(const std::string& path, ITaskScheduler* scheduler) {
  ComPtr<ITaskScheduler> own;
  if (scheduler == nullptr) {
    const HRESULT hr = CreateScheduler(Hooks(), own.put());
    if (FAILED(hr) || !own) {
      NVTRACE("", TRACE_ERROR, 0, "CoCreateInstance() failed : 0x%08X\n", static_cast<unsigned>(hr));
      return;
    }
    scheduler = own.get();
  }
  ComPtr<scheduler::IEnumWorkItems> items;
  const HRESULT hr = scheduler->Enum(items.put());
  if (FAILED(hr) || !items) {
    NVTRACE("", TRACE_ERROR, 0, "pITS->Enum() failed : 0x%08X\n", static_cast<unsigned>(hr));
    return;
  }
  std::vector<std::string> names;
  while (SUCCEEDED(items->Next(1, &names)) && !names.empty()) {
    const std::string& name = names.front();
    NVTRACE("", TRACE_INFO, 0, "- Task Name : %s\n", name.c_str());
    plat::com::IUnknown* activated = nullptr;
    if (FAILED(scheduler->Activate(name, scheduler::IID_ITask, &activated)) || activated == nullptr) continue;
    auto task = ComPtr<ITask>::Adopt(static_cast<ITask*>(activated));
    std::string application;
    if (FAILED(task->GetApplicationName(&application))) continue;
    NVTRACE("", TRACE_INFO, 0, "-- Application Name : %s\n", application.c_str());
    if (!SameText(application, path)) continue;
    const HRESULT deleted = scheduler->Delete(name);
    NVTRACE("", TRACE_INFO, 0, "Task {%s} deleted, rc=0x%08x\n", name.c_str(), static_cast<unsigned>(deleted));
  }
}

int32_t GetPolicyCellString(ZbPolicyVar table, uint32_t row, uint32_t column, std::string* value,
                            const char* defaultValue) {
  std::string buffer(kMaxCellTextBytes + 1, '\0');
  const int32_t rc = ZbpGetCellStringW(table, row, column, buffer.data(), static_cast<uint32_t>(buffer.size()));
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_WARNING, 0, "Failed reading the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(row), static_cast<int>(column), rc);
    *value = defaultValue ? defaultValue : "";
    return rc;
  }
  buffer.resize(buffer.find('\0'));
  *value = std::move(buffer);
  return rc;
}

int32_t GetPolicyCellInt(ZbPolicyVar table, uint32_t row, uint32_t column, int32_t* value, int32_t defaultValue) {
  const int32_t rc = ZbpGetCellInt(table, row, column, value);
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_WARNING, 0, "Failed reading the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(row), static_cast<int>(column), rc);
    *value = defaultValue;
  }
  return rc;
}

namespace test {
void SetBeforeCleanUpStore(std::function<void(int attempt)> hook) {
  std::lock_guard<std::mutex> g(g_lock);
  g_beforeCleanUpStore = std::move(hook);
}
}  // namespace test

}  // namespace velmoran::scheduling
