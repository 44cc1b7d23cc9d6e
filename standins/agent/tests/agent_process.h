#pragma once
// Test helpers: a real agent process (nvma) on the current test root, and
// running the agent's programs. Header-only so that the tests of the policy
// and alert clients use it too (their targets define NVMA_BINARY and
// NVMACTL_BINARY).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "standins/agent/agent_socket.h"

extern char** environ;

namespace agent_test {

inline pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int stdoutFd = -1) {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs a program to its end; its exit code (-1 when it did not exit), its
// standard output in `out`.
inline int Run(const std::string& path, const std::vector<std::string>& args, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = Spawn(path, args, fds[1]);
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess() { Kill(SIGKILL); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts nvma and waits until it accepts connections.
  bool Start(const std::vector<std::string>& args = {}) {
    m_pid = Spawn(NVMA_BINARY, args);
    if (m_pid < 0) return false;
    for (int i = 0; i < 1000; ++i) {
      int fd = nvma_wire::ConnectAgent();
      if (fd >= 0) {
        close(fd);
        return true;
      }
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Ends the process with the signal and waits for it.
  void Kill(int sig) {
    if (m_pid <= 0) return;
    ::kill(m_pid, sig);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

}  // namespace agent_test
