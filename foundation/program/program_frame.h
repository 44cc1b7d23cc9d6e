#pragma once
// The program frame: the one skeleton of a daemon's process. A daemon's main
// lists its parts in start-up order and hands them, with its name and its
// hooks, to RunProgram; the frame runs the process around them:
//
//   1. command(argc, argv): the daemon sets up its process (trace log,
//      banner, signals) and reads its command line into a Command. Verbs
//      only the daemon knows (registration, a hand-over, a usage text) it
//      runs itself and answers Exit with their exit code.
//   2. Install and Remove: the frame runs the shared service verb
//      (verbs.h, RunServiceVerb) with `serviceTexts` and the command's
//      account; the exit code is the command's.
//   3. Run and Service: the life (RunLife), directly or, for Service,
//      through the `service` hook (the daemon's dispatcher and status
//      reports; null: as Run).
//   4. finish(command, code): the daemon's clean-up; its result is the exit
//      code (null: the code).
//
// The life: `starting`, then the parts load (only with `loads`) and start
// in list order, the start-up under `startFrame` (the daemon's exception
// guard; null: none). When a part fails, `startFailed` gives the exit code,
// and the parts that came up go down again as below (unless
// `keepAfterFailedStart`: they stay up, the process is to end). Else `serve`
// runs (the daemon's run loop or its one-shot work) and gives the exit code.
// Then `stopping`, and the parts stop (and unload) in reverse under
// `stopFrame`. Last `ended`, however the life went. An exception that leaves a hook or a step is caught at the
// life's end with `lifeFailedTrace` (error, module "") and the code the
// life had then; one that leaves step 1, 2 or 3 likewise at the program's
// end with `failedTrace` and the code 0, before `finish` (null trace: not
// caught).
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
// Threads: RunProgram and RunLife run on the daemon's main thread (or its
// service's main); DeliverToRunningProgram on any thread, at any time. One
// life runs at a time in a process.
#include <functional>
#include <string>
#include <vector>

#include "foundation/policy/change_notification.h"
#include "foundation/program/program_parts.h"
#include "foundation/program/verbs.h"

namespace velmoran::program {

// What the command line asks the frame for.
struct Command {
  enum class Verb { Run, Service, Install, Remove, Exit };
  Verb verb = Verb::Run;
  int exitCode = 0;                // Exit, Install and Remove
  const char* account = nullptr;   // Install (null: the local system)
  const char* password = nullptr;  // Install
};

struct FrameHooks {
  std::function<Command(int argc, char** argv)> command{};
  ServiceVerbTexts serviceTexts{};
  std::function<int(const std::function<int()>& life)> service{};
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

}  // namespace velmoran::program
