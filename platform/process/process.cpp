#include "platform/process/process.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "platform/process/clock_slices.h"
#include "platform/timers/clock.h"

extern char** environ;

namespace plat::proc {

namespace {

// Longest real-time slice of a wait, so a wait on the platform clock notices
// a test clock that moved.
constexpr int kWaitSliceMs = 20;

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

DWORD ExitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<DWORD>(info.si_status) & 0xFFu;
  return kSignalExitBase + static_cast<DWORD>(info.si_status);
}

// Reaps a child in the background so it leaves no zombie.
void ReapLater(pid_t pid, int pidfd) {
  std::thread([pid, pidfd] {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (pidfd >= 0) close(pidfd);
  }).detach();
}

}  // namespace

LONG ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case E2BIG:
      return ERROR_INVALID_PARAMETER;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EISDIR:
      return ERROR_DIRECTORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

Process::~Process() {
  if (m_outFd >= 0) close(m_outFd);
  if (m_pid > 0 && !m_exited) {
    ReapLater(m_pid, m_pidfd);
  } else if (m_pidfd >= 0) {
    close(m_pidfd);
  }
}

Process::Process(Process&& other) noexcept
    : m_pid(other.m_pid),
      m_pidfd(other.m_pidfd),
      m_outFd(other.m_outFd),
      m_exited(other.m_exited),
      m_exitCode(other.m_exitCode) {
  other.m_pid = 0;
  other.m_pidfd = -1;
  other.m_outFd = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    this->~Process();
    m_pid = other.m_pid;
    m_pidfd = other.m_pidfd;
    m_outFd = other.m_outFd;
    m_exited = other.m_exited;
    m_exitCode = other.m_exitCode;
    other.m_pid = 0;
    other.m_pidfd = -1;
    other.m_outFd = -1;
  }
  return *this;
}

LONG Process::Spawn(const SpawnOptions& options, Process& out) {
  if (options.argv.empty() || options.argv[0].empty()) return ERROR_INVALID_PARAMETER;

  // The environment: inherited (unless cleared), minus the unset names, with
  // the set ones replaced or added.
  std::vector<std::string> env;
  std::set<std::string> drop(options.unsetEnv.begin(), options.unsetEnv.end());
  for (const auto& [k, v] : options.setEnv) drop.insert(k);
  if (!options.clearEnvironment && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string name(entry.substr(0, entry.find('=')));
      if (drop.count(name) == 0) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : options.setEnv) {
    if (k.empty() || k.find('=') != std::string::npos) return ERROR_INVALID_PARAMETER;
    env.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const int outFlags = O_WRONLY | O_CREAT | (options.appendOutput ? O_APPEND : O_TRUNC);
  auto redirect = [&](int fd, const std::string& path, int flags, bool nullByDefault) {
    if (!path.empty()) {
      posix_spawn_file_actions_addopen(&fa, fd, path.c_str(), flags, 0644);
    } else if (nullByDefault) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  };
  int pipeFds[2] = {-1, -1};
  if (options.captureOutput && pipe2(pipeFds, O_CLOEXEC) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return ErrorFromErrno(errno);
  }
  int inFds[2] = {-1, -1};
  if (options.stdinText) {
    if (options.stdinText->size() > kMaxStdinTextBytes || pipe2(inFds, O_CLOEXEC) != 0) {
      const LONG error = options.stdinText->size() > kMaxStdinTextBytes ? ERROR_INVALID_PARAMETER : ErrorFromErrno(errno);
      if (pipeFds[0] >= 0) close(pipeFds[0]);
      if (pipeFds[1] >= 0) close(pipeFds[1]);
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&attr);
      return error;
    }
    const std::string& text = *options.stdinText;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(inFds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(inFds[1]);
    inFds[1] = -1;
    posix_spawn_file_actions_adddup2(&fa, inFds[0], 0);
  } else {
    redirect(0, options.stdinPath, O_RDONLY, options.detached);
  }
  const bool errorOnly = options.captureOutput && options.captureErrorOnly;
  if (options.captureOutput && !errorOnly) {
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    if (options.stderrPath.empty()) posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  } else {
    redirect(1, options.stdoutPath, outFlags, options.detached);
  }
  if (errorOnly)
    posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  else if (!options.captureOutput || !options.stderrPath.empty())
    redirect(2, options.stderrPath, outFlags, options.detached);
  // Nothing but the standard streams crosses into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workingDir.c_str());
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const bool search = options.argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (inFds[0] >= 0) close(inFds[0]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    return ErrorFromErrno(rc);
  }

  Process p;
  p.m_pid = pid;
  p.m_outFd = pipeFds[0];
  p.m_pidfd = PidfdOpen(pid);
  if (p.m_pidfd >= 0) fcntl(p.m_pidfd, F_SETFD, FD_CLOEXEC);
  out = std::move(p);
  return ERROR_SUCCESS;
}

bool Process::Reap(bool block) {
  if (m_exited) return true;
  if (m_pid <= 0) return false;
  siginfo_t info{};
  int flags = WEXITED | (block ? 0 : WNOHANG);
  for (;;) {
    int rc = waitid(P_PID, static_cast<id_t>(m_pid), &info, flags);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    // Reaped elsewhere: it has ended when its pid is gone.
    if (errno == ECHILD && !IsPidAlive(m_pid)) {
      m_exited = true;
      m_exitCode = 0;
      return true;
    }
    return false;
  }
  if (info.si_pid == 0) return false;  // still running
  m_exited = true;
  m_exitCode = ExitCodeOf(info);
  return true;
}

DWORD Process::Wait(DWORD timeoutMs) {
  if (m_pid <= 0) return WAIT_FAILED;
  if (m_exited) return WAIT_OBJECT_0;
  ClockSlices wait(timeoutMs);
  for (;;) {
    if (Reap(false)) return WAIT_OBJECT_0;
    if (wait.Expired()) return WAIT_TIMEOUT;
    if (m_pidfd >= 0) {
      pollfd pfd{m_pidfd, POLLIN, 0};
      int rc = poll(&pfd, 1, wait.SliceMs(kWaitSliceMs));
      if (rc < 0 && errno != EINTR) return WAIT_FAILED;
    } else {
      wait.Sleep(kWaitSliceMs);
    }
  }
}

DWORD Process::ExitCode() {
  Reap(false);
  return m_exitCode;
}

bool Process::IsAlive() { return m_pid > 0 && !Reap(false); }

bool Process::Kill(int signal) {
  if (m_pid <= 0 || m_exited) return false;
  if (m_pidfd >= 0) return syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0) == 0;
  return kill(m_pid, signal) == 0;
}

void Process::Detach() {
  if (m_pid > 0 && !m_exited) {
    ReapLater(m_pid, m_pidfd);
  } else if (m_pidfd >= 0) {
    close(m_pidfd);
  }
  m_pid = 0;
  m_pidfd = -1;
  m_exited = false;
  m_exitCode = STILL_ACTIVE;
}

DWORD Process::ReadOutput(std::string& out, DWORD timeoutMs, size_t maxBytes) {
  if (m_outFd < 0) return WAIT_FAILED;
  ClockSlices wait(timeoutMs);
  char buf[4096];
  for (;;) {
    pollfd pfd{m_outFd, POLLIN, 0};
    int rc = poll(&pfd, 1, wait.SliceMs(kWaitSliceMs));
    if (rc < 0 && errno != EINTR) return WAIT_FAILED;
    if (rc > 0) {
      ssize_t n = read(m_outFd, buf, sizeof buf);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return WAIT_FAILED;
      if (n == 0) return WAIT_OBJECT_0;
      if (n > 0 && out.size() < maxBytes) out.append(buf, std::min(static_cast<size_t>(n), maxBytes - out.size()));
      continue;
    }
    if (wait.Expired()) return WAIT_TIMEOUT;
  }
}

namespace {

// Fields of /proc/<pid>/stat after the command name: state is the first,
// the start time the twentieth.
bool ReadStat(pid_t pid, char& state, uint64_t& startTime) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  std::string_view rest(line);
  rest.remove_prefix(close + 2);
  state = rest[0];
  for (int field = 0; field < 19; ++field) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return false;
    rest.remove_prefix(sp + 1);
  }
  startTime = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    startTime = startTime * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

bool IsPidAlive(pid_t pid) {
  char state = 0;
  uint64_t start = 0;
  if (!ReadStat(pid, state, start)) return false;
  return state != 'Z' && state != 'X';
}

uint64_t ProcessStartTime(pid_t pid) {
  char state = 0;
  uint64_t start = 0;
  return ReadStat(pid, state, start) ? start : 0;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < n && blank(line[i])) ++i;
  if (i >= n) return out;

  // The program name: quotes toggle, backslashes are plain characters.
  std::string prog;
  bool quoted = false;
  for (; i < n; ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && blank(c)) break;
    prog += c;
  }
  out.push_back(std::move(prog));

  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    quoted = false;
    while (i < n) {
      char c = line[i];
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && blank(c)) break;
      arg += c;
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

void TuneServerAllocator() {
  mallopt(M_MMAP_THRESHOLD, kServerMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kServerArenaKeepBytes);
}

}  // namespace plat::proc
