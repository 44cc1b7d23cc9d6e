#pragma once
// Scheduled-task synchronisation: keeps the task scheduler's work items that
// run the on-demand scanner in step with the policy table "Scheduled
// Operations" (one work item per row, all of them made again on every
// synchronisation) and removes from the scanner's private scheduled-task
// table the rows of tasks that no longer exist.
//
// The work runs on the SafeThread "ScheduledTasksManager": a first
// synchronisation 3 s after the start, then one after every wake-up
// (g_hScheduledTasksEvent), each after a 3 s pause in which further wake-ups
// fold into it; g_hServStopEvent or the thread's own stop ends it.
//
// The private table has other writers (the scanner): it is stored through the
// conflict-checked table store and, when another writer stored it first, read
// again and changed again (at most kCleanUpAttempts times).
//
// Threads: Start/Signal/Stop from the service's control threads; the
// synchronisation itself only on the manager thread (or a test's thread).
// The hooks are copied in by SetScheduledTasksHooks or Start and read under a
// lock.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/policy/policy_client.h"
#include "platform/types.h"
#include "standins/scheduler/task_scheduler.h"

namespace velmoran::scheduling {

constexpr DWORD kWakeFoldingMs = 3000;
constexpr DWORD kManagerStopMs = 1000;
constexpr int kCleanUpAttempts = 5;
// Longest cell text read, in bytes (4095 characters of up to 4 bytes).
constexpr uint32_t kMaxCellTextBytes = 4095 * 4;

// What the program hands the synchronisation.
struct ScheduledTasksHooks {
  // The agent connection's policy session; null while it has none.
  std::function<PolicySession()> policySession;
  // Makes the task scheduler object, holding one reference; empty: the
  // scheduler's CreateTaskScheduler.
  std::function<HRESULT(scheduler::ITaskScheduler** scheduler)> createScheduler;
  // The folder of the on-demand scanner; empty: the running executable's.
  std::string scannerDirectory;
};

void SetScheduledTasksHooks(ScheduledTasksHooks hooks);

// Sets the hooks and starts the thread (a running one is stopped and deleted
// first); true when it was started.
bool StartScheduledTasksManager(ScheduledTasksHooks hooks);
// Sets g_hScheduledTasksEvent.
void WakeScheduledTasksManager();
void SignalScheduledTasksStop();
// Stops the thread (kManagerStopMs) and deletes it.
void StopScheduledTasksManager();

// One synchronisation with the hooks set.
void UpdateScheduledTasks();
// True when the private table needed no change or was stored after it.
bool LocalScheduledTasksCleanUp(PolicySession session);
// Deletes every work item whose application is `path` (compared without
// regard to case); with a null scheduler it makes and releases its own.
void DeleteScheduledTasksForApp(const std::string& path, scheduler::ITaskScheduler* scheduler);

// A cell of a policy table, or the default (null: empty) when it cannot be
// read; the result is the read's status.
int32_t GetPolicyCellString(ZbPolicyVar table, uint32_t row, uint32_t column, std::string* value,
                            const char* defaultValue);
int32_t GetPolicyCellInt(ZbPolicyVar table, uint32_t row, uint32_t column, int32_t* value,
                         int32_t defaultValue);

namespace test {
// Runs before each store of the private table by the clean-up, with the
// attempt's number from 0 (another writer's store fits in there).
void SetBeforeCleanUpStore(std::function<void(int attempt)> hook);
}  // namespace test

}  // namespace velmoran::scheduling
