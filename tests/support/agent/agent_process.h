#pragma once
// A real management agent (nvma) for tests, on the current test root, and
// running programs to their end. Linking this library (velmoran_test_needs
// AGENT) also gives NVMA_BINARY and NVMACTL_BINARY, the paths of nvma and
// nvmactl.
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process/process.h"

namespace velmoran::test {

// Starts a program with its standard streams inherited; check IsValid().
plat::proc::Process Spawn(const std::string& path, const std::vector<std::string>& args);

// Runs a program to its end: its exit code (-1 when it could not be
// started), what it wrote to its standard output in `out`.
int Run(const std::string& path, const std::vector<std::string>& args, std::string* out = nullptr);

// The ids of the alerts the test's agent kept from `sourceOid`, oldest first
// (read with nvmactl alerts).
std::vector<int> AlertIdsFrom(const std::string& sourceOid);

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess() { Kill(9); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts nvma and waits until it accepts connections.
  bool Start(const std::vector<std::string>& args = {});
  // Ends the process with the signal and waits for it.
  void Kill(int sig);
  pid_t pid() const { return m_process.IsValid() ? m_process.Pid() : -1; }

 private:
  plat::proc::Process m_process;
};

}  // namespace velmoran::test
