#pragma once
// The protection service's control thread and what it drives: the store
// scanner's registration in the Information Store's VirusScan key (written,
// and repaired every sixth pass while no reload is pending), the settings
// read after policy changes (a burst read once, urgent changes at once), the
// publication of new settings, and the on-demand scan commands (the scanner
// nvstrods started, stopped and the commands acknowledged).
//
// The program hands in what it owns through ControlHooks; the thread takes
// a copy of them when it starts, so the object need not outlive it.
// ControlThread runs as the SafeThread "ControlThread" with a ControlHooks*
// as its parameter. Once a stop is asked (its own stop event or
// g_hServStopEvent), the thread leaves after the step it is in without
// another look at the settings, the agent session or the registration.
//
// Registration is open from OpenRegistration (the service's start) until
// UnregisterHooks (its stop): a register, or the periodic check, that runs
// after the stop has removed the scanner (a control thread that outlived
// its stop time) writes nothing. The writes and the closing are one lock's.
//
// Threads: the control thread is the only one that takes the pending change
// mask and the on-demand flags (the agent's pump sets them, see
// agent_callback.h). The registration calls are also made by the program's
// main thread while the control thread does not run. The scanner process
// the service started is process-wide and kept by the control thread.
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/sync/safe_thread.h"
#include "platform/registry/registry.h"
#include "platform/types.h"
#include "standins/agent/nvma.h"

namespace velmoran::control {

// The Information Store's key that the store scanner is registered in.
inline constexpr char kVirusScanKey[] = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
// The on-demand scanner's file name beside the service's executable.
inline constexpr char kOnDemandScannerName[] = "nvstrods";

inline constexpr DWORD kControlPassMs = 15000;
// Registration checks: every 6th time-out pass, every 30th after a failure.
inline constexpr int32_t kRegistrationCheckPasses = 6;
inline constexpr int32_t kRegistrationRetryPasses = 30;
// The scanner's start: attempts, looks for its marker (1 s apart) in each,
// and the pause after a failed attempt.
inline constexpr int kScannerStartAttempts = 5;
inline constexpr int kScannerMarkerLooks = 8;
inline constexpr DWORD kScannerMarkerLookMs = 1000;
inline constexpr DWORD kScannerRetryPauseMs = 15000;
// The scanner's stop: what it is given to end, and the STOP_PENDING hint
// reported when the service stops meanwhile.
inline constexpr DWORD kScannerStopWaitMs = 25000;
inline constexpr DWORD kScannerStopPendingHintMs = 27000;
// Every bit the transport agent's listeners know but the store scanning
// one: what they are told after the agent connection came back.
inline constexpr uint32_t kReconnectNotifyMask = 0xDC000000u;

inline constexpr HRESULT kStoreNotInstalled = static_cast<HRESULT>(0x80070424u);

// What the program gives the control thread.
struct ControlHooks {
  // The agent connection's policy session, null while there is none.
  std::function<HNVMAMODULE()> policySession;
  // NVMAProvider::Reconnect: true when it has just re-established the
  // agent connection.
  std::function<bool()> reconnect;
  // Publishes read settings with the policy session: the settings export and
  // the transport agent's listeners, told `mask` (the bits since their last
  // notification). Null: nothing is published.
  std::function<void(HNVMAMODULE session, uint32_t mask)> publish;
  // The scheduled-task manager: started when the Information Store is
  // installed, asked to stop when the thread ends. Either may be null.
  std::function<void()> startScheduledTasks;
  std::function<void()> stopScheduledTasks;
  // SERVICE_STOP_PENDING with a wait hint (null in console mode).
  std::function<void(DWORD waitHintMs)> reportStopPending;
  // The settings read after a change (ApplySettingsChange when null).
  std::function<bool(uint32_t mask)> readSettings;
  // The on-demand scanner; empty: kOnDemandScannerName beside the running
  // executable.
  std::string scannerPath;
};

// The thread body: parameter a ControlHooks*; returns 0.
DWORD ControlThread(SafeThreadStartInfo* info);

// Registration of the store scanner (NVAVMSED has no SMTP sink to
// register): true when it succeeded. RegisterHooks is refused (false, no
// write) while registration is closed; UnregisterHooks closes it, then
// removes the registration.
bool RegisterHooks();
bool UnregisterHooks();
// Opens registration again (the service's start).
void OpenRegistration();
// "Enabled" = 1 (0 to unregister), then "ReloadNow" = 1 in the VirusScan
// key: 0, or the failed write's error as an HRESULT. A missing key is
// success (nothing to register).
HRESULT RegisterVirusScanningDll();
HRESULT UnregisterVirusScanningDll();
// One time-out pass's registration check with the key kept open between
// checks (closed on a failure); repairs nothing while registration is
// closed.
void CheckVirusScanningDll(plat::reg::Key& key);

// Carries out the on-demand commands flagged since the last pass.
void HandleODSCommands(const ControlHooks& hooks);
// Acknowledges all four commands: each command's value copied into its
// acknowledgement.
void ResetODSCommands(HNVMAMODULE session);
// Starts the on-demand scanner for a manual scan: 0 when it was started (or
// a service stop cut the attempt short), kStoreNotInstalled without the
// Information Store, E_FAIL otherwise (alert 15 in both).
HRESULT StartODSProcess(const ControlHooks& hooks);
// Waits for the service's scanner to end, terminating it after the wait
// (at once with `terminate`).
void StopODSProcess(const ControlHooks& hooks, bool terminate);

// The on-demand start and stop flags, set by the policy-change handler.
void RequestOnDemandStart();
void RequestOnDemandStop();
// Clears both (commands left from before a start).
void ClearOnDemandRequests();

namespace test {
// Forgets the process-wide state (counter, flags; the scanner process is
// given up, not ended).
void ResetControlState();
// The registration-check counter.
int32_t RegistrationCheckCounter();
// Whether the service holds a scanner process.
bool HoldsScanner();
// The on-demand start and stop flags as they stand.
bool StartRequested();
bool StopRequested();
}  // namespace test

}  // namespace velmoran::control
