#include "service/hooks/worker.h"

#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "service/hooks/registration.h"
#include "service/hooks/smtp_watchdog.h"

namespace velmoran::hooks {

std::atomic<bool> g_bHookWorkerStarted{false};
std::atomic<HANDLE> g_hODSCommandEvent{nullptr};

namespace {

constexpr const char* kWorkerModule = "";

void Call(const std::function<void()>& f) {
  if (f) f();
}

bool WorkerSignalled(HANDLE event) { return event != nullptr && plat::WaitForSingle(event, 0) == WAIT_OBJECT_0; }

// Waits for a command or the stop; false when the loop is to end.
bool CommandPass(const WorkerHooks& hooks) {
  const HANDLE stop = g_hServStopEvent.load();
  const HANDLE command = g_hODSCommandEvent.load();
  DWORD result;
  if (command != nullptr) {
    const HANDLE events[] = {stop, command};
    result = plat::WaitForMultiple(2, events, false, kCommandWaitMs);
  } else {
    result = plat::WaitForSingle(stop, kCommandWaitMs);
  }
  if (result == WAIT_OBJECT_0) {
    NVTRACE(kWorkerModule, TRACE_INFO, 1, "g_hServStopEvent is signaled\n");
    return false;
  }
  if (WorkerSignalled(command)) {
    const bool stopped = plat::WaitForSingle(stop, kCommandGroupingMs) == WAIT_OBJECT_0;
    plat::ResetEvent(command);
    if (stopped) return false;
    NVTRACE(kWorkerModule, TRACE_INFO, 3, "ODS state should be updated...\n");
  }
  if (result == WAIT_TIMEOUT) Call(hooks.reconnect);
  if (hooks.checkedIn && hooks.checkedIn()) Call(hooks.handleCommands);
  return true;
}

}  // namespace

HRESULT HookManagerWorker(const WorkerHooks& hooks) {
  NVTRACE(kWorkerModule, TRACE_INFO, 1, "Waiting for Exchange Server is up...\n");
  Call(hooks.waitForExchangeServer);
  if (IsStopSignalled(0)) {
    NVTRACE(kWorkerModule, TRACE_INFO, 1, "Service is to be stopped...\n");
    return S_OK;
  }
  NVTRACE(kWorkerModule, TRACE_INFO, 1, "Reset ODS Start/Stop operations\n");
  Call(hooks.resetCommands);

  SafeThread watchdog, storageCounter, cleaner;
  watchdog.Start("SMTPHookManager", &SmtpHookManagerThread, hooks.watchdog);
  storageCounter.Start("WebStorageHookManager", &WebStorageHookManagerThread, nullptr);
  if (hooks.cleaner != nullptr) cleaner.Start("QuarantineCleaner", hooks.cleaner, hooks.cleanerParameter);
  Call(hooks.startScheduledTasks);

  HRESULT hr = hooks.registerStore ? hooks.registerStore() : RegisterAVAPIDll();
  if (FAILED(hr))
    NVTRACE(kWorkerModule, TRACE_ERROR, 1, "RegisterAVAPIDll() Failed : 0x%08X\n", static_cast<unsigned>(hr));

  NVTRACE(kWorkerModule, TRACE_INFO, 1, "Starting VLT service...\n");
  if (hooks.startQuarantineManager && !hooks.startQuarantineManager(!IsStopSignalled(0)))
    NVTRACE(kWorkerModule, TRACE_ERROR, 1, "Start VLT service failed!\n");

  NVTRACE(kWorkerModule, TRACE_INFO, 1, "All components are up. Report to administrator the product is started...\n");
  Call(hooks.reportStarted);
  if (hooks.initialScanWanted && hooks.initialScanWanted()) {
    NVTRACE(kWorkerModule, TRACE_INFO, 1, "Starting the initial on-demand scanning...\n");
    Call(hooks.startOnDemandScan);
  }
  g_bHookWorkerStarted = true;

  while (!IsStopSignalled(0) && CommandPass(hooks)) {
  }

  watchdog.SignalStop();
  storageCounter.SignalStop();
  cleaner.SignalStop();
  Call(hooks.signalScheduledTasksStop);
  hr = hooks.unregisterStore ? hooks.unregisterStore() : UnregisterAVAPIDll();
  if (FAILED(hr))
    NVTRACE(kWorkerModule, TRACE_ERROR, 1, "UnregisterAVAPIDll() Failed : 0x%08X\n", static_cast<unsigned>(hr));
  storageCounter.Stop(kStorageCounterStopMs);
  watchdog.Stop(kWatchdogStopMs);
  cleaner.Stop(kCleanerStopMs);
  Call(hooks.stopScheduledTasks);
  Call(hooks.stopQuarantineManager);
  return hr;
}

}  // namespace velmoran::hooks
