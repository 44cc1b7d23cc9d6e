#pragma once
// Process creation and waits: posix_spawn with an argument vector (never a
// shell), pidfd waits on the platform clock, exit codes, kill, liveness; and
// the allocator set-up of a server process that serves requests on many
// threads.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace plat::proc {

// The exit code a process reports while it still runs.
constexpr DWORD STILL_ACTIVE = 259;
// A process ended by a signal reports 128 plus the signal number.
constexpr DWORD kSignalExitBase = 128;

constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
// What a pipe holds without a reader: stdinText is written whole before the
// child starts.
constexpr size_t kMaxStdinTextBytes = 16u * 1024u;

struct SpawnOptions {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // Variables set (or replaced) in the child's environment; the rest is
  // inherited unless `clearEnvironment`.
  std::map<std::string, std::string> setEnv;
  // Variables removed from the inherited environment.
  std::vector<std::string> unsetEnv;
  bool clearEnvironment = false;
  // Working directory of the child; empty keeps the caller's.
  std::string workingDir;
  // Files for the standard streams: empty inherits the caller's (standard
  // input and output go to /dev/null instead when `detached`).
  std::string stdinPath;
  // Text for the child's standard input through a pipe (overrides
  // stdinPath): secrets go this way, never in argv. At most
  // kMaxStdinTextBytes, else Spawn gives ERROR_INVALID_PARAMETER.
  std::optional<std::string> stdinText;
  std::string stdoutPath;
  std::string stderrPath;
  bool appendOutput = true;
  // Standard output (and standard error, unless a file is given for it) into
  // a pipe that the caller reads (Process::ReadOutput); overrides stdoutPath.
  bool captureOutput = false;
  // With captureOutput: only standard error goes into the pipe; standard
  // output follows stdoutPath (inherited when empty).
  bool captureErrorOnly = false;
  // A new session with no controlling terminal, standard streams on
  // /dev/null unless given; the child outlives its starter.
  bool detached = false;
};

// A started process. Destroying the object neither waits for nor kills it;
// an un-waited child is reaped in the background so it leaves no zombie.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program. ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND (no such
  // program), ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT,
  // ERROR_INVALID_PARAMETER (empty argv), ERROR_NOT_ENOUGH_MEMORY or another
  // mapped system error.
  static LONG Spawn(const SpawnOptions& options, Process& out);

  bool IsValid() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }

  // Waits up to `timeoutMs` (INFINITE allowed) on the platform clock for the
  // process to end: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  DWORD Wait(DWORD timeoutMs);
  // The exit code once the process ended (after a successful Wait or when it
  // is seen to have ended), STILL_ACTIVE while it runs.
  DWORD ExitCode();
  bool IsAlive();
  // Sends a signal (SIGKILL by default) unless the process has been reaped.
  bool Kill(int signal = 9);
  // Gives up the handle; a background thread reaps the child when it ends.
  void Detach();

  // With captureOutput: reads what the child writes until it closes its end
  // (normally when it ends) or `timeoutMs` passes on the platform clock,
  // appending at most `maxBytes` to `out` (the rest is read and dropped).
  // WAIT_OBJECT_0 at the end of the output, WAIT_TIMEOUT, or WAIT_FAILED.
  DWORD ReadOutput(std::string& out, DWORD timeoutMs, size_t maxBytes = 16u * 1024u * 1024u);

 private:
  bool Reap(bool block);

  pid_t m_pid = 0;
  int m_pidfd = -1;
  int m_outFd = -1;
  bool m_exited = false;
  DWORD m_exitCode = STILL_ACTIVE;
};

// Whether a process with this id exists and is not a zombie.
bool IsPidAlive(pid_t pid);
// The start time of a process (clock ticks after boot, from /proc), 0 when
// it does not exist. Together with the pid it names one process instance.
uint64_t ProcessStartTime(pid_t pid);

// Splits a command line the way Windows programs split theirs: blanks and
// tabs separate arguments; a double quote starts or ends a quoted part;
// backslashes are literal unless they precede a double quote, where each pair
// gives one backslash and an odd one makes the quote literal; the program
// name (first argument) ends at its closing quote or the first blank, with no
// backslash rules.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Blocks from kServerMmapThresholdBytes up are mapped and unmapped one by
// one (glibc's own threshold rises to the largest block freed so far, after
// which buffers of several MiB stay in the threads' arenas for good), and up
// to kServerArenaKeepBytes free at the top of a thread's arena stay there
// for the next request. By default glibc hands back every free top over
// 128 KiB with madvise, so a thread that handles requests of a few hundred
// KiB faults its pages in again on each one and every such return flushes
// the TLB of every core the process runs on. Call first thing in main.
constexpr int kServerMmapThresholdBytes = 1 << 20;
constexpr int kServerArenaKeepBytes = 4 << 20;
void TuneServerAllocator();

// A system error code for an errno value.
LONG ErrorFromErrno(int err);

}  // namespace plat::proc
