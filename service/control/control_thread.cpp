#include "service/control/control_thread.h"

#include <csignal>
#include <mutex>
#include <string_view>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/crash/crash_handler.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/text/errortext.h"
#include "foundation/text/lang.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/global_events.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "platform/named/named.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/process/process.h"
#include "lib/pickup/pickup.h"

namespace velmoran::control {

namespace {

namespace oid = velmoran::oid;
constexpr const char* kControlThreadModule = "";
constexpr char kStoreScannerLibrary[] = "nvavsapi.dll";
constexpr char kScannerTitle[] = "Norvane On-Demand Scanner";
constexpr char kNoMailboxRole[] = "'Mailbox' role does not exist.";
// The localised "a scan already runs" text, and its fallback.
constexpr uint32_t kScanInProgressTextId = 1120;
constexpr char kScanInProgressFallback[] = "the on-demand scanning task is in progress";
// Command values: at most 255 characters (UTF-8 bytes here) and the NUL.
constexpr uint32_t kCommandValueBytes = 256;
constexpr int kScannerPollMs = 50;

std::atomic<int32_t> g_registrationCheckCounter{kRegistrationCheckPasses};
// Registration writes and their closing at the service's stop.
std::mutex g_registrationLock;
bool g_registrationClosed = false;
std::atomic<uint32_t> g_onDemandStart{0};
std::atomic<uint32_t> g_onDemandStop{0};

// The scanner process the service started last (control thread only).
plat::proc::Process& Scanner() {
  static plat::proc::Process scanner;
  return scanner;
}

HNVMAMODULE SessionOf(const ControlHooks& hooks) { return hooks.policySession ? hooks.policySession() : nullptr; }

// Runs `body` with the structured-exception translator installed: a caught
// exception is reported and gives `failed`.
template <class R, class F>
R Guarded(R failed, F&& body) {
  const SeTranslatorFunction previous = SeTranslatorInstall();
  R result = failed;
  try {
    result = body();
  } catch (const SE_Exception& e) {
    ::report_se_exception(e);
  } catch (...) {
    NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
  }
  SeTranslatorRestore(previous);
  return result;
}

// Writes "Enabled" and "ReloadNow" = 1.
HRESULT WriteRegistration(DWORD enabled) {
  const char* verb = enabled != 0 ? "register" : "unregister";
  return Guarded<HRESULT>(E_FAIL, [&] {
    plat::reg::Key key;
    LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVirusScanKey, key);
    if (rc != ERROR_SUCCESS) {
      NVTRACE(kControlThreadModule, TRACE_WARNING, 1, "Can't open 'MSExchangeIS/VirusScan' registry key : err %d\n",
              static_cast<int>(rc));
      return S_OK;
    }
    HRESULT result = S_OK;
    if ((rc = key.SetDword("Enabled", enabled)) != ERROR_SUCCESS) {
      result = HResultFromWin32(static_cast<uint32_t>(rc));
      NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "Can't set 'Enabled' property : 0x%08X\n",
              static_cast<unsigned>(result));
    }
    if ((rc = key.SetDword("ReloadNow", 1)) != ERROR_SUCCESS) {
      result = HResultFromWin32(static_cast<uint32_t>(rc));
      NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "Can't set 'ReloadNow' property : 0x%08X\n",
              static_cast<unsigned>(result));
    }
    if (result == S_OK)
      NVTRACE(kControlThreadModule, TRACE_INFO, 1, "'%s' library was %sed\n", kStoreScannerLibrary, verb);
    else
      NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "Can't %s '%s' library : 0x%08X\n", verb, kStoreScannerLibrary,
              static_cast<unsigned>(result));
    return result;
  });
}

// A command variable's value; `missing` when it has none or cannot be read.
std::string ReadCommand(HNVMAMODULE session, const char* commandOid, const char* missing) {
  char value[kCommandValueBytes] = {};
  if (ZbpGetPolicyStringW(session, commandOid, value, sizeof value, missing) != ZBP_OK) return missing;
  return value;
}

// The command variables and their acknowledgements.
struct CommandPair {
  const char* command;
  const char* ack;
};
constexpr CommandPair kCommandPairs[] = {
    {oid::kOdsStartSignal, oid::kOdsStartSignalAck},
    {oid::kOdsExStartSignal, oid::kOdsExStartSignalAck},
    {oid::kOdsStopSignal, oid::kOdsStopSignalAck},
    {oid::kOdsExStopSignal, oid::kOdsExStopSignalAck},
};

void Acknowledge(HNVMAMODULE session) {
  if (session == nullptr) {
    NVTRACE(kControlThreadModule, TRACE_WARNING, 2, "can't ack start/stop operations\n");
    return;
  }
  NVTRACE(kControlThreadModule, TRACE_INFO, 3, "ack start/stop operations\n");
  ResetODSCommands(session);
}

// Whether a scan runs: only a marker this machine's service account may use
// counts (platform/named refuses one made by another account).
bool ScanMarkerExists() {
  const plat::Handle marker = plat::OpenNamedMutex(kOnDemandScanMutexName);
  if (marker == nullptr) {
    if (plat::GetLastError() == ERROR_ACCESS_DENIED)
      NVTRACE(kControlThreadModule, TRACE_WARNING, 1, "ODS mutex belongs to another account: ignored\n");
    return false;
  }
  plat::CloseHandle(marker);
  return true;
}

std::string ScannerPath(const ControlHooks& hooks) {
  if (!hooks.scannerPath.empty()) return hooks.scannerPath;
  const std::string dir = plat::ExecutableDir();
  return dir.empty() ? std::string(kOnDemandScannerName) : dir + kOnDemandScannerName;
}

std::string ScanInProgressText() {
  char text[512] = {};
  if (NvLangGetStringLength(kScanInProgressTextId) > 0 && NvLangGetString(kScanInProgressTextId, text, sizeof text) &&
      text[0] != '\0')
    return text;
  return kScanInProgressFallback;
}

void TerminateScanner() {
  NVTRACE(kControlThreadModule, TRACE_INFO, 1, "Terminate on-demand scanner process...\n");
  Scanner().Kill(SIGKILL);
}

enum class ScannerWait { Ended, Stop, TimedOut };

// Waits on the platform clock for the scanner to end or the service to stop.
ScannerWait WaitForScannerOrStop(DWORD timeoutMs) {
  plat::proc::ClockSlices wait(timeoutMs);
  for (;;) {
    if (!Scanner().IsAlive()) return ScannerWait::Ended;
    const plat::Handle stop = g_hServStopEvent.load();
    if (stop != nullptr && plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0) return ScannerWait::Stop;
    if (wait.Expired()) return ScannerWait::TimedOut;
    wait.Sleep(kScannerPollMs);
  }
}

}  // namespace

// ---- registration of the store scanner ----

HRESULT RegisterVirusScanningDll() { return WriteRegistration(1); }

HRESULT UnregisterVirusScanningDll() { return WriteRegistration(0); }

namespace {

// Registers unless the service's stop has closed registration.
bool RegisterWhileOpen() {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  if (g_registrationClosed) {
    NVTRACE(kControlThreadModule, TRACE_WARNING, 1, "'%s' is not registered again: the service stops\n",
            kStoreScannerLibrary);
    return false;
  }
  return RegisterVirusScanningDll() == S_OK;
}

}  // namespace

bool RegisterHooks() { return RegisterWhileOpen(); }

bool UnregisterHooks() {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  g_registrationClosed = true;
  return UnregisterVirusScanningDll() == S_OK;
}

void OpenRegistration() {
  std::lock_guard<std::mutex> lock(g_registrationLock);
  g_registrationClosed = false;
}

void CheckVirusScanningDll(plat::reg::Key& key) {
  if (--g_registrationCheckCounter > 0) return;
  g_registrationCheckCounter = kRegistrationCheckPasses;
  bool failed =
      !key.IsOpen() && plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVirusScanKey, key) != ERROR_SUCCESS;
  DWORD enabled = 0, reloadNow = 0;
  failed = failed || key.GetDword("Enabled", enabled) != ERROR_SUCCESS ||
           key.GetDword("ReloadNow", reloadNow) != ERROR_SUCCESS;
  // While ReloadNow is set the store has not taken the last change yet.
  if (!failed && reloadNow == 0 && enabled == 0) RegisterWhileOpen();
  if (failed) {
    g_registrationCheckCounter = kRegistrationRetryPasses;
    key.Close();
  }
}

// ---- on-demand commands ----

void RequestOnDemandStart() { g_onDemandStart = 1; }
void RequestOnDemandStop() { g_onDemandStop = 1; }
void ClearOnDemandRequests() {
  g_onDemandStart = 0;
  g_onDemandStop = 0;
}

void ResetODSCommands(HNVMAMODULE session) {
  for (const CommandPair& pair : kCommandPairs) {
    const std::string value = ReadCommand(session, pair.command, "");
    const int32_t rc = ZbpSetPolicyStringW(session, pair.ack, value.c_str());
    if (rc != ZBP_OK) NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", pair.ack, rc);
  }
}

void HandleODSCommands(const ControlHooks& hooks) {
  Guarded<int>(0, [&] {
    const bool start = g_onDemandStart.exchange(0) != 0;
    const bool stop = g_onDemandStop.exchange(0) != 0;
    if (!start && !stop) return 0;
    const HNVMAMODULE session = SessionOf(hooks);
    if (start && stop) {
      // Without a session nothing tells whether a command is set: report.
      bool report = session == nullptr;
      for (size_t i = 0; session != nullptr && i < std::size(kCommandPairs); ++i)
        report = report || ReadCommand(session, kCommandPairs[i].command, "0") != "0";
      NVTRACE(kControlThreadModule, TRACE_WARNING, 1,
              "Start and Stop 'On Demand' scanner commands (bReportConflict=%d)\n", report ? 1 : 0);
      if (report) report_event(service_alerts::kOnDemandCommandConflict);
      Acknowledge(session);
    } else if (start) {
      NVTRACE(kControlThreadModule, TRACE_INFO, 1, "Got command to start 'On Demand' scanning\n");
      // A started scanner acknowledges the command itself.
      if (StartODSProcess(hooks) != S_OK) Acknowledge(session);
    } else {
      NVTRACE(kControlThreadModule, TRACE_INFO, 1, "Got command to stop 'On Demand' scanning\n");
      if (!Scanner().IsValid()) Acknowledge(session);
      StopODSProcess(hooks, false);
    }
    return 0;
  });
}

HRESULT StartODSProcess(const ControlHooks& hooks) {
  if (!NvIsExchangeISInstalled()) {
    NVTRACE(kControlThreadModule, TRACE_WARNING, 1,
            "On-Demand Scanner should not be started due to 'Mailbox' role does not exist.\n");
    report_event(service_alerts::kOnDemandNotStarted, kScannerTitle, kNoMailboxRole);
    return kStoreNotInstalled;
  }
  const std::string path = ScannerPath(hooks);
  NVTRACE(kControlThreadModule, TRACE_INFO, 1, "The On-Demand Scanner filename: %s\n", path.c_str());
  if (ScanMarkerExists()) {
    NVTRACE(kControlThreadModule, TRACE_WARNING, 1, "On-Demand Scanner or Scheduled Processing already started.\n");
    report_event(service_alerts::kOnDemandNotStarted, kScannerTitle, ScanInProgressText());
    return E_FAIL;
  }
  Scanner() = plat::proc::Process();
  DWORD lastError = 0;
  bool confirmed = false;
  for (int attempt = 0; attempt < kScannerStartAttempts && !confirmed; ++attempt) {
    if (IsStopSignalled(0)) return S_OK;
    plat::proc::SpawnOptions options;
    // An empty task id: a manual scan. One argument, never a shell line.
    options.argv = {path, "-id:"};
    const LONG rc = plat::proc::Process::Spawn(options, Scanner());
    if (rc != ERROR_SUCCESS) {
      lastError = static_cast<DWORD>(rc);
      NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "CreateProcess() returns error: 0x%08X\n",
              static_cast<unsigned>(HResultFromWin32(lastError)));
    } else {
      NVTRACE(kControlThreadModule, TRACE_INFO, 1, "The On-Demand Scanner process is created: %s\n", path.c_str());
      for (int look = 0; look < kScannerMarkerLooks && !confirmed; ++look) {
        if (IsStopSignalled(kScannerMarkerLookMs)) break;
        NVTRACE(kControlThreadModule, TRACE_INFO, 3, "Trying to open ODS mutex\n");
        confirmed = ScanMarkerExists();
        if (!confirmed) lastError = plat::GetLastError();
      }
    }
    if (confirmed) break;
    NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "On-Demand Scanner failed to start!\n");
    StopODSProcess(hooks, true);
    if (IsStopSignalled(kScannerRetryPauseMs)) return S_OK;
  }
  if (!confirmed) {
    char text[512] = {};
    NvFormatErrorText(NV_FACILITY_SYSTEM, static_cast<int32_t>(lastError), text, sizeof text);
    NVTRACE(kControlThreadModule, TRACE_ERROR, 1, "On-Demand Scanner couldn't be started. %s\n", text);
    report_event(service_alerts::kOnDemandNotStarted, kScannerTitle, text);
    return E_FAIL;
  }
  NVTRACE(kControlThreadModule, TRACE_INFO, 1, "On-Demand Scanner started successfuly\n");
  return S_OK;
}

void StopODSProcess(const ControlHooks& hooks, bool terminate) {
  plat::proc::Process& scanner = Scanner();
  if (!scanner.IsValid()) return;
  if (terminate) {
    TerminateScanner();
  } else {
    switch (WaitForScannerOrStop(kScannerStopWaitMs)) {
      case ScannerWait::Ended: break;
      case ScannerWait::TimedOut: TerminateScanner(); break;
      case ScannerWait::Stop:
        if (hooks.reportStopPending) hooks.reportStopPending(kScannerStopPendingHintMs);
        if (scanner.Wait(kScannerStopWaitMs) != WAIT_OBJECT_0) TerminateScanner();
        break;
    }
  }
  scanner = plat::proc::Process();
}

// ---- the thread ----

DWORD ControlThread(SafeThreadStartInfo* info) {
  // The thread's own copy: it may outlive its owner's stop time.
  const ControlHooks hooks = *static_cast<const ControlHooks*>(info->lpParam);
  // After any step: a stop asked meanwhile ends the thread before it looks
  // at anything else (the thread's own event stays valid for its life).
  auto stopping = [&] {
    if (plat::WaitForSingle(info->hStopEvent, 0) != WAIT_TIMEOUT) return true;
    const plat::Handle stop = g_hServStopEvent.load();
    return stop == nullptr || plat::WaitForSingle(stop, 0) == WAIT_OBJECT_0;
  };
  NVTRACE(kControlThreadModule, TRACE_INFO, 1, "Reset ODS Start/Stop operations\n");
  if (const HNVMAMODULE session = SessionOf(hooks)) ResetODSCommands(session);
  g_onDemandStop = 0;
  g_onDemandStart = 0;

  RegisterWhileOpen();
  g_bServiceReady = true;

  const bool storeInstalled = NvIsExchangeISInstalled();
  std::string pickup;
  GetPickupDirectory(pickup, false);
  NVTRACE(kControlThreadModule, TRACE_INFO, 1, "Pickup directory : '%s'\n", pickup.c_str());
  if (storeInstalled && hooks.startScheduledTasks) hooks.startScheduledTasks();

  const auto readSettings =
      hooks.readSettings ? hooks.readSettings : [](uint32_t mask) { return ApplySettingsChange(mask); };
  uint32_t pendingRead = 0, pendingNotify = 0;
  bool publish = true;
  plat::reg::Key virusScanKey;
  for (;;) {
    if (stopping()) break;
    HNVMAMODULE session = SessionOf(hooks);
    if (publish && session != nullptr) {
      publish = false;
      if (hooks.publish) hooks.publish(session, pendingNotify);
      pendingNotify = 0;
    }
    const plat::Handle waits[3] = {info->hStopEvent, g_hServStopEvent.load(), g_hSettingsChangedEvent.load()};
    const DWORD rc = plat::WaitForMultiple(3, waits, false, kControlPassMs);
    if (rc == WAIT_OBJECT_0 || rc == WAIT_OBJECT_0 + 1) break;
    if (rc != WAIT_OBJECT_0 + 2 && rc != WAIT_TIMEOUT) {
      // A wait that cannot be made (an event missing) must not spin.
      if (plat::WaitForSingle(info->hStopEvent, kControlPassMs) == WAIT_OBJECT_0) break;
      continue;
    }
    const bool settingsEvent = rc == WAIT_OBJECT_0 + 2;

    if (stopping()) break;
    if (hooks.reconnect && hooks.reconnect()) {
      pendingNotify = kReconnectNotifyMask;
      publish = true;
      if (const plat::Handle wake = g_hScheduledTasksEvent.load()) plat::SetEvent(wake);
    }
    const uint32_t taken = g_pendingChangeMask.exchange(0);
    pendingRead |= taken;
    pendingNotify |= taken;
    if (stopping()) break;
    session = SessionOf(hooks);
    // Without the settings event a change is read only after a pass that
    // brought no further change, so a burst is read once.
    if (session != nullptr && pendingRead != 0 && (taken == 0 || settingsEvent)) {
      NVTRACE(kControlThreadModule, TRACE_INFO, 1, "Setting were changed. Reading...\n");
      if (readSettings(pendingRead)) publish = true;
      pendingRead = 0;
    }
    if (settingsEvent) continue;

    if (stopping()) break;
    HandleODSCommands(hooks);
    if (stopping()) break;
    if (storeInstalled) CheckVirusScanningDll(virusScanKey);
  }
  virusScanKey.Close();
  if (hooks.stopScheduledTasks) hooks.stopScheduledTasks();
  return 0;
}

namespace test {
void ResetControlState() {
  OpenRegistration();
  g_registrationCheckCounter = kRegistrationCheckPasses;
  g_onDemandStart = 0;
  g_onDemandStop = 0;
  Scanner().Detach();
  Scanner() = plat::proc::Process();
}
int32_t RegistrationCheckCounter() { return g_registrationCheckCounter.load(); }
bool HoldsScanner() { return Scanner().IsValid(); }
bool StartRequested() { return g_onDemandStart.load() != 0; }
bool StopRequested() { return g_onDemandStop.load() != 0; }
}  // namespace test

}  // namespace velmoran::control
