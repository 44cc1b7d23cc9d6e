#pragma once
// HookManagerWorker: the hook layer service's body between start-up and
// shut-down. It waits for the Information Store, starts the three hook
// threads ("SMTPHookManager", "WebStorageHookManager", "QuarantineCleaner")
// and the scheduled-task manager, registers the store scanner, starts the
// quarantine manager's service, reports the product started (status 2,
// alert 10), starts the initial on-demand scan when the policy asks for it,
// and then carries out on-demand commands and keeps the agent connection up
// until the stop event; on the way out it undoes all of it in a fixed order.
//
// Command loop: a wake-up by the command event, or a 60 s time-out (which
// asks the provider to reconnect), hands the commands to the on-demand
// control while the provider is checked in. Commands that arrive together
// are taken after a 3 s pause; a stop during that pause drops them.
//
// Threads: the worker runs on the service's main thread. The policy-change
// handler (agent pump) sets the command event; the out-spool sender and the
// quarantine plug-in read g_bHookWorkerStarted. The hooks object must
// outlive the call.
#include <atomic>
#include <functional>

#include "foundation/sync/safe_thread.h"
#include "platform/types.h"

namespace velmoran::hooks {

struct WatchdogHooks;

inline constexpr DWORD kCommandWaitMs = 60000;
inline constexpr DWORD kCommandGroupingMs = 3000;
// Stop time-outs of the hook threads.
inline constexpr DWORD kStorageCounterStopMs = 2000;
inline constexpr DWORD kWatchdogStopMs = 3000;
inline constexpr DWORD kCleanerStopMs = 2000;

// Set once everything is started, just before the command loop; never
// cleared by the worker.
extern std::atomic<bool> g_bHookWorkerStarted;
// The on-demand command event (manual reset, unnamed): made by the
// program's start-up, set by the policy-change handler.
extern std::atomic<HANDLE> g_hODSCommandEvent;

// What the worker drives, handed in by the program (tests give their own).
// A null function is skipped.
struct WorkerHooks {
  std::function<void()> waitForExchangeServer;
  // ResetODSCommands and the start and stop requests cleared.
  std::function<void()> resetCommands;
  std::function<void()> startScheduledTasks;
  std::function<void()> signalScheduledTasksStop;
  std::function<void()> stopScheduledTasks;
  // Null: RegisterAVAPIDll / UnregisterAVAPIDll.
  std::function<HRESULT()> registerStore;
  std::function<HRESULT()> unregisterStore;
  // The quarantine manager's service: started (waiting unless a stop is
  // asked), stopped without waiting. False: the start failed.
  std::function<bool(bool wait)> startQuarantineManager;
  std::function<void()> stopQuarantineManager;
  // Status 2 and the product-started alert.
  std::function<void()> reportStarted;
  // The manual scan's settings read; true when their initial-scanning flag
  // is set.
  std::function<bool()> initialScanWanted;
  std::function<void()> startOnDemandScan;
  // The agent provider: reconnect after a time-out, checked in, and the
  // commands carried out.
  std::function<void()> reconnect;
  std::function<bool()> checkedIn;
  std::function<void()> handleCommands;
  // The threads' parameters.
  WatchdogHooks* watchdog = nullptr;
  SafeThreadProc cleaner = nullptr;
  void* cleanerParameter = nullptr;
};

// 0 when a stop came before anything started, else the final
// UnregisterAVAPIDll's result.
HRESULT HookManagerWorker(const WorkerHooks& hooks);

}  // namespace velmoran::hooks
