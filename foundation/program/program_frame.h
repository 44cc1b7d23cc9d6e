#pragma once
// The program frame: the one skeleton of a daemon's process. A daemon's main
// lists its parts in start-up order and hands them, with its name and its
// hooks (named fields, each optional), to RunProgram; the frame runs the
// process around them:
//
//   1. The edges: with `signals.stop`, SIGPIPE is ignored and SIGINT,
//      SIGTERM and SIGHUP are blocked in every thread for the rest of the
//      process; with `traceLog.file`, the trace log opens (its Debug key
//      read).
//   2. command(argc, argv): the daemon sets up its process (banner, its own
//      initialisation) and reads its command line into a Command. Verbs
//      only the daemon knows (registration, a hand-over, a usage text) it
//      runs itself and answers Exit with their exit code.
//   3. Install and Remove: the frame runs the shared service verb
//      (verbs.h, RunServiceVerb) with `serviceTexts` and the command's
//      account; the exit code is the command's.
//   4. Run and Service: a thread of the frame takes the blocked signals
//      (below), and the life runs (RunLife): directly, or for Service as
//      the service (below).
//   5. The signal thread ends; finish(command, code): the daemon's
//      clean-up; its result is the exit code (null: the code). Last the
//      trace log closes.
//
// Signals: each of SIGINT, SIGTERM and SIGHUP calls `signals.stop` on the
// frame's thread; with `askAtTerminal` a SIGINT while standard input is a
// terminal asks "Quit program? [Y/N]" first (end of input is no). With
// `consoleOnly` a service run unblocks them on the main thread instead, so
// they keep their default actions there.
//
// The service: the frame connects to the service manager as the service
// `service.name` (null: the program's name), registers its control handler
// (HandleServiceControl), reports START_PENDING with `startWaitHintMs`,
// runs the life and reports STOPPED with `exitCodes(code)` (null: the
// life's code as the service-specific code); the result is the life's
// code. When the process was not started as a service the frame traces it,
// with `notAServiceHint` prints "<name>: not started as a service (error
// <code>); <hint>" to standard error, and the code is 1. While the life runs as the service, ServiceStatusHandle() is
// the handle the daemon's own status reports go to.
//
// The life: `starting`, then the parts load (only with `loads`) and start
// in list order, the start-up under `startFrame` (the daemon's exception
// guard; null: none). When a part fails, `startFailed` gives the exit code,
// and the parts that came up go down again as below (unless
// `keepAfterFailedStart`: they stay up, the process is to end). Else `serve`
// runs (the daemon's run loop or its one-shot work) and gives the exit code.
// Then `stopping`, and the parts stop (and unload) in reverse under
// `stopFrame`. Last `ended`, however the life went. An exception that leaves
// a hook or a step is caught at the life's end with `lifeFailedTrace` and the
// code the life had then; one that leaves steps 2 to 4 likewise at the
// program's end with `failedTrace` and the code 0, before `finish` (null
// trace: not caught). The frame's trace lines carry `traceModule`.
//
// A daemon whose own start-up and shutdown steps come between its parts'
// steps (load, its own steps, start; stop, its own steps, unload, under a
// watchdog) gives its own life instead (`life`): it drives the list itself,
// and the frame's life hooks are not used.
//
// While the life runs, its parts are the process's running parts: the
// agent's pump hands them a policy change notification with
// DeliverToRunningProgram (DeliverPolicyChange, each part its declared
// OIDs); before and after the life a notification reaches no part.
//
// Threads: RunProgram and RunLife run on the daemon's main thread (the
// life of a service on the service's main); `signals.stop` on the frame's
// signal thread; the control handler and its hooks on the dispatcher's
// thread; DeliverToRunningProgram on any thread, at any time. One life runs
// at a time in a process.
#include <functional>
#include <string>
#include <vector>

#include "foundation/policy/change_notification.h"
#include "foundation/program/program_parts.h"
#include "foundation/program/verbs.h"
#include "platform/services/services.h"

namespace velmoran::program {

// What the command line asks the frame for.
struct Command {
  enum class Verb { Run, Service, Install, Remove, Exit };
  Verb verb = Verb::Run;
  int exitCode = 0;                // Exit, Install and Remove
  const char* account = nullptr;   // Install (null: the local system)
  const char* password = nullptr;  // Install
};

// The trace log the frame opens first and closes last.
struct TraceLog {
  std::string file;                    // DebugSetLogFile's path ("%p": the process id); empty: none
  const char* mode = "wt, ccs=UTF-8";  // its open mode
  const char* debugKey = nullptr;      // the Debug key read after it
  bool narrow = false;                 // the 8-bit form (DebugSetForm)
};

struct Signals {
  std::function<void()> stop{};  // null: the frame leaves the signals alone
  bool askAtTerminal = false;
  bool consoleOnly = false;
};

// The codes of the service's STOPPED report.
struct ServiceExitCodes {
  DWORD win32 = 0;
  DWORD serviceSpecific = 0;
};

struct ServiceHooks {
  const char* name = nullptr;
  DWORD startWaitHintMs = 3000;
  DWORD stopWaitHintMs = 5000;
  // A stop or shutdown control, once STOP_PENDING (stopWaitHintMs) is
  // reported: what ends the life.
  std::function<void(DWORD control)> stop{};
  // Any other control, once the status is reported again.
  std::function<void(DWORD control)> control{};
  std::function<ServiceExitCodes(int code)> exitCodes{};
  const char* notAServiceHint = nullptr;
};

struct FrameHooks {
  const char* traceModule = "";
  TraceLog traceLog{};
  Signals signals{};
  std::function<Command(int argc, char** argv)> command{};
  ServiceVerbTexts serviceTexts{};
  ServiceHooks service{};
  // The program's parts load before they start and unload after they stop.
  bool loads = false;
  bool keepAfterFailedStart = false;
  std::function<void()> starting{};
  std::function<bool(const std::function<bool()>& start)> startFrame{};
  std::function<int()> startFailed{};
  std::function<int()> serve{};
  std::function<void()> stopping{};
  std::function<void(const std::function<void()>& stop)> stopFrame{};
  std::function<void()> ended{};
  std::function<int(const Command& command, int code)> finish{};
  std::function<int()> life{};
  const char* lifeFailedTrace = nullptr;
  const char* failedTrace = nullptr;
};

struct ProgramFrame {
  const char* name = nullptr;
  PartList& parts;
  FrameHooks hooks{};
};

// The process: its exit code.
int RunProgram(const ProgramFrame& frame, int argc, char** argv);
// The life alone: its exit code.
int RunLife(const ProgramFrame& frame);

// Hands a policy change notification to the running life's parts; the
// changed OIDs (none when no life runs or it could not be read).
std::vector<std::string> DeliverToRunningProgram(HNVMAMSG message, const policy::ChangeTrace& trace);
// The running life's parts (null when none runs).
PartList* RunningParts();

// The status handle of the service whose life runs (0 when the life does
// not run as the service).
plat::svc::SERVICE_STATUS_HANDLE ServiceStatusHandle();
bool RunsAsService();
// The control handler the frame registers: stop and shutdown report
// STOP_PENDING and call `service.stop`; any other control reports the
// status again (the status of the handle above) and calls
// `service.control`. Traces "service_ctrl(<control>)".
void HandleServiceControl(const FrameHooks& hooks, DWORD control);

}  // namespace velmoran::program
