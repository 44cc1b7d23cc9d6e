#include "tests/support/agent/agent_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "standins/agent/agent_socket.h"
#include "tests/support/wait.h"

namespace velmoran::test {

namespace {
// How long a starting agent may take to listen on a busy machine.
constexpr std::chrono::seconds kAgentStartWait{60};
}  // namespace

plat::proc::Process Spawn(const std::string& path, const std::vector<std::string>& args) {
  plat::proc::SpawnOptions options;
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  plat::proc::Process process;
  plat::proc::Process::Spawn(options, process);
  return process;
}

int Run(const std::string& path, const std::vector<std::string>& args, std::string* out) {
  // Standard output into a file of its own; standard error stays where the
  // test's goes.
  char outPath[] = "/tmp/velmoran-run-XXXXXX";
  int fd = mkstemp(outPath);
  if (fd < 0) return -1;
  close(fd);
  plat::proc::SpawnOptions options;
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdoutPath = outPath;
  options.appendOutput = false;
  plat::proc::Process process;
  int rc = -1;
  if (plat::proc::Process::Spawn(options, process) == ERROR_SUCCESS && process.Wait(INFINITE) == WAIT_OBJECT_0) {
    rc = static_cast<int>(process.ExitCode());
    if (out) {
      std::ifstream in(outPath, std::ios::binary);
      out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  unlink(outPath);
  return rc;
}

std::vector<int> AlertIdsFrom(const std::string& sourceOid) {
  std::string out;
  Run(NVMACTL_BINARY, {"alerts"}, &out);
  std::vector<int> ids;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() >= 6 && f[2] == sourceOid) ids.push_back(std::stoi(f[4]));
  }
  return ids;
}

bool AgentProcess::Start(const std::vector<std::string>& args) {
  m_process = Spawn(NVMA_BINARY, args);
  if (!m_process.IsValid()) return false;
  // Waits for the agent to listen (while it runs), at most kAgentStartWait.
  bool listening = false;
  Eventually(
      [&] {
        const int fd = nvma_wire::ConnectAgent();
        if (fd >= 0) close(fd);
        listening = fd >= 0;
        return listening || !m_process.IsAlive();
      },
      kAgentStartWait);
  return listening;
}

void AgentProcess::Kill(int sig) {
  if (!m_process.IsValid() || !m_process.Kill(sig)) return;
  m_process.Wait(INFINITE);
}

}  // namespace velmoran::test
