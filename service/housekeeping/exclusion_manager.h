#pragma once
// The protection service's exclusion-list manager: whenever the quarantine
// directory setting changes, it runs the file-level anti-virus product's
// exclusion tool ("EXCLSYNC.EXE" in the folder that product's key names in
// "Path"), so that product can exclude the new directory, and keeps the
// directory it last acted on in a private policy copy.
//
// The thread "NVAVExclusionManager" waits for the agent connection, compares
// the setting with the private copy, then sleeps until woken (a change, or a
// difference found at start), folds the wake-ups of 2 s into one run, runs
// the tool (at most 120 s; a tool still running then is left to run and the
// run counts as failed) and stores the directory in the copy whatever the
// tool's result. The tool is started as a single argv element, no shell.
//
// Threads: NVAVExclusionManager, SignalExclusionManagerStop and
// StopExclusionManager are called by the service's start-up and clean-up
// thread; WakeExclusionManager by the agent's message pump at any time
// (before a start or after a stop it does nothing). The session source is
// called on the manager's thread. Waits run on the platform clock.
#include <functional>
#include <string>
#include <string_view>

#include "foundation/policy/policy_client.h"
#include "platform/kobj/kobj.h"
#include "platform/types.h"

namespace velmoran::housekeeping {

// Wake-ups this close together make one run.
constexpr DWORD kExclusionFoldMs = 2000;
// The tool's run is waited for this long.
constexpr DWORD kExclusionToolLimitMs = 120000;
// Until the agent answers, the comparison is tried again this often.
constexpr DWORD kExclusionAgentRetryMs = 5000;
constexpr DWORD kExclusionManagerStopMs = 2000;
// The tool's file name in the product's folder.
constexpr char kExclusionToolName[] = "EXCLSYNC.EXE";
// The longest "Path" value taken, and the longest quoted command line.
constexpr size_t kMaxProductPathChars = 246;
constexpr size_t kMaxToolCommandChars = 261;

// The agent session the manager reads and writes policy through: null while
// the service is not connected.
using PolicySessionSource = std::function<PolicySession()>;

// The tool's path from the product's "Path" value: surrounding double
// quotes removed, a separator added unless it ends in '\' or '/' (a
// trailing '\' becomes '/'), "EXCLSYNC.EXE" appended, the result mapped onto
// the machine (platform/paths.h MapPath). Empty when the value is longer
// than kMaxProductPathChars or the quoted path would be longer than
// kMaxToolCommandChars.
std::string ExclusionToolPath(std::string_view pathValue);

}  // namespace velmoran::housekeeping

// Makes the wake event and starts the thread; false when either fails.
bool NVAVExclusionManager(velmoran::housekeeping::PolicySessionSource session);
// Asks the thread to stop without waiting.
void SignalExclusionManagerStop();
// Stops the thread (kExclusionManagerStopMs, then it is left detached) and
// closes the wake event.
void StopExclusionManager();
// Wakes the thread for a run (the quarantine directory changed).
void WakeExclusionManager();

// Compares the quarantine directory setting with its private copy (without
// regard to case); `*changed` says whether they differ. With `store`, a
// changed directory is written into the copy. False without a session, when
// the setting cannot be read (a missing setting is true, unchanged) or the
// copy cannot be written.
bool CheckQuarantineDirChange(PolicySession session, bool store, bool* changed);
// Runs the exclusion tool and waits for it (up to kExclusionToolLimitMs or
// until `stop` is set); true when it ended in time with exit code 0.
bool RunExclusionTool(HANDLE stop);
