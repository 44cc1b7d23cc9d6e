#pragma once
// The transport agent's script runner: runs "nvtragnt.ps1" from the agent's
// directory with a script interpreter registered on the machine, with one
// of the verbs "install", "uninstall", "enable" or "disable", and waits
// about three minutes for it.
//
// The interpreter is the "Path" of the first version v from 9 down to 1 whose
// key HKLM\SOFTWARE\Microsoft\PowerShell\<v>\ShellIds\Microsoft.PowerShell
// has both REG_SZ values "ExecutionPolicy" and "Path". It is started through
// platform/process (no shell) in the agent directory, with the service's
// environment, on the argument vector
//   <Path> -nologo -ExecutionPolicy Unrestricted [-noexit] -command ".\nvtragnt.ps1 <verb>"
// that is: the command line
//   " -nologo -ExecutionPolicy Unrestricted[ -noexit] -command \".\nvtragnt.ps1 <verb>\""
// split by plat::proc::SplitCommandLine after the program name (so the
// quoted command is one argument). -noexit is there unless silent. The
// execution policy is lifted for this run only: the machine-wide
// "ExecutionPolicy" value is never written.
//
// The script is started only when it is a regular file (not a link) and it
// and its folder belong to root or to the service's own account and are not
// writable by group or others. One run at a time on the machine: a run
// holds the lock file kRunLockName for its whole call (another run waits for
// it up to kRunLockWaitMs, then gives up).
//
// After the start the runner waits kFirstPollMs, then asks for the exit
// code every kPollMs, at most kPollCount times, while the script still runs;
// the code is traced, not returned. A script still running at the end is
// left running. Every wait is on the platform clock.
//
// Threads: synchronous; blocks its caller up to about 184 s (plus the wait
// for the lock). No state survives a call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/types.h"

namespace velmoran::transport_agent {

// The product's value naming the agent directory (under
// settings::kProductKey, HKEY_LOCAL_MACHINE), at most kMaxDirectoryChars.
constexpr char kInstallationDirectoryValue[] = "InstallationDirectory";
constexpr size_t kMaxDirectoryChars = 260;
// An 8-bit directory is accepted with 1 to this many bytes.
constexpr size_t kMaxDirectoryBytes = 259;
constexpr char kScriptName[] = "nvtragnt.ps1";
// Interpreter versions looked for, highest first, down to 1.
constexpr int kHighestShellVersion = 9;
constexpr DWORD kFirstPollMs = 2000;
constexpr DWORD kPollMs = 2000;
constexpr int kPollCount = 90;
// The lock file a run holds, and how long a run waits for another to end.
constexpr char kRunLockName[] = "nvtragnt-run";
constexpr DWORD kRunLockWaitMs = kFirstPollMs + kPollCount * kPollMs + 10000;

// The registry key of interpreter version `version` (ShellIds) and of its
// engine ("PowerShellVersion").
std::string ShellIdsKey(int version);
std::string ShellEngineKey(int version);

}  // namespace velmoran::transport_agent

// Runs the script with the verb chosen by the flags ("install"/"uninstall"
// with `install`, "enable"/"disable" without; the first of each pair with
// `set`), in `agentDirectory` (UTF-8; null: the product's
// "InstallationDirectory"). Nonzero when the interpreter was started.
BOOL Execute_NVTRAGNT_Scrypt(const char* agentDirectory, BOOL install, BOOL set, BOOL silent);
// The same for a directory in the current locale's multibyte encoding: it
// must have 1 to kMaxDirectoryBytes bytes and convert in that locale; null
// reads the product's value.
BOOL Execute_NVTRAGNT_ScryptA(const char* agentDirectory, BOOL install, BOOL set, BOOL silent);
// What "nvavmsed -t" runs: the product's directory, verb "install", silent.
BOOL RunTransportAgentInstall();
