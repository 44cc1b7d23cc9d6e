#pragma once
// The protection service's process-wide state (one process, one service
// "NVAVMSED"): its names, the events it creates, its reports to the service
// manager, the step that failed its start-up, and the version record's
// product name that its alerts carry.
//
// Events: g_hServStopEvent (lib/service/common, unnamed) and the two global
// events other processes watch, g_hStopEvent and g_hShutdownEvent, both
// manual reset and reset right after creation; g_hSettingsChangedEvent
// and g_hScheduledTasksEvent (lib/service/common) wake the control thread and
// the scheduled-task thread. They are made by the events
// part at start-up and closed at its end; the control and console handlers
// only set them.
//
// Status reports go to the service manager only outside console mode; the
// record and its check point are foundation/svc's (one report at a time).
#include <atomic>
#include <cstdint>
#include <string>

#include "lib/service/common/global_events.h"
#include "platform/kobj/kobj.h"
#include "platform/services/services.h"

namespace velmoran::nvavmsed {

inline constexpr const char* kServiceName = "NVAVMSED";
inline constexpr const char* kDisplayName = "Norvane Velmoran Daemon";
// The dependency list (names ended by an empty one).
inline constexpr char kDependencies[] = "RPCSS\0";
inline constexpr const char* kDebugKey = "SOFTWARE\\Wow6432Node\\Quillet\\Norvane\\Velmoran\\Debug\\NVAVMSED";
inline constexpr const char* kQuarantineManagerService = "Norvane Quarantine Manager";
inline constexpr const char* kWebUiService = "Norvane WebUI Daemon";

// Wait hints (ms) of the reports.
inline constexpr DWORD kRegisterWaitHintMs = 3000;
inline constexpr DWORD kInitWaitHintMs = 5000;
inline constexpr DWORD kStopControlWaitHintMs = 5000;
inline constexpr DWORD kThreadsStopWaitHintMs = 10000;
inline constexpr DWORD kShutDownWaitHintMs = 15000;
inline constexpr DWORD kCleanupWaitHintMs = 3000;

// The service-specific exit code of a failed start-up: the step that failed.
enum class StartupStep : DWORD {
  None = 0,
  Events = 1,
  Com = 2,
  Language = 3,
  Alerts = 4,
  GlobalStorage = 5,
  AgentProvider = 6,
  ClassObjects = 7,
  FirstEnumeration = 8,  // the storage vanished before its first enumeration
  Other = 9,             // an exception or an unrecorded failure
};

extern std::atomic<plat::Handle> g_hStopEvent;
extern std::atomic<plat::Handle> g_hShutdownEvent;
extern std::atomic<bool> g_bConsoleMode;

// Records the first failed start-up step (later ones keep the first).
void StartupFailed(StartupStep step);
StartupStep FailedStartupStep();
void ResetStartupStep();

// Reports a state to the service manager (nothing in console mode), with
// the frame's status handle (foundation/program/program_frame.h).
void ReportStatus(DWORD state, DWORD waitHint);
// Sets g_hServStopEvent and the global stop event.
void SetStopEvents();
// Sets an event held in one of the atomics above, if it exists.
void SetIfOpen(const std::atomic<plat::Handle>& event);

// The product name of the executable's version record (empty before the
// banner made the record or when it has none).
const std::string& ProductName();
void SetProductName(std::string name);

}  // namespace velmoran::nvavmsed
