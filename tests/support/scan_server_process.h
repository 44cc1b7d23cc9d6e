#pragma once
// A real scan server for tests and benchmarks: an agent (nvma) and the scan
// server in console mode (nvavsd -a -e h) under a machine root of their own,
// listening on a free loopback port. Each server needs its own agent (the
// agent admits one server module), so each gets its own root; a server on
// the test's own root shares the test's spool folder (local mode). A server
// made with SharedAgent runs on a machine root whose agent the caller runs
// (as a machine's other programs and its scan server share one) and starts
// no agent of its own.
//
// The engine is the build's libclamav module (with UseEngines, the
// libyara module beside it too), or a scripted test engine put into a
// program folder of the server's own. Every process is stopped by the
// destructor. The user passes the program paths.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/scan/protocol/policy_oids.h"
#include "platform/process/process.h"
#include "tests/support/loopback_port.h"

namespace velmoran::test {

struct ScanServerPrograms {
  std::string nvma;
  std::string nvmactl;
  std::string nvavsd;
};

class ScanServerProcess {
 public:
  ScanServerProcess(ScanServerPrograms programs, std::filesystem::path root)
      : m_programs(std::move(programs)), m_root(std::move(root)), m_nvavsd(m_programs.nvavsd) {
    std::filesystem::create_directories(m_root);
  }
  struct SharedAgent {};
  ScanServerProcess(ScanServerPrograms programs, std::filesystem::path root, SharedAgent)
      : ScanServerProcess(std::move(programs), std::move(root)) {
    m_sharedAgent = true;
  }
  ~ScanServerProcess() {
    End(m_server, SIGKILL);
    End(m_agent, SIGKILL);
  }
  ScanServerProcess(const ScanServerProcess&) = delete;
  ScanServerProcess& operator=(const ScanServerProcess&) = delete;

  // Runs the server from a program folder of its own with `module` as its
  // engine file and `script` beside it (the scripted test engine).
  bool UseScriptedEngine(const std::string& module, const std::string& script) {
    if (!UseProgramFolder(module)) return false;
    std::ofstream(m_root / "bin" / "libnvepx32.so.script") << script;
    return true;
  }

  // Runs the server from a program folder of its own, <root>/bin, with
  // `module` as its engine file; the engine's databases are then read from
  // that folder's databases/ (standins/scanfw/engine_dirs.h).
  bool UseProgramFolder(const std::string& module) {
    namespace fs = std::filesystem;
    fs::path bin = m_root / "bin";
    std::error_code ec;
    fs::create_directories(bin, ec);
    fs::path exe = bin / "nvavsd";
    fs::remove(exe, ec);
    fs::create_hard_link(m_programs.nvavsd, exe, ec);
    if (ec) fs::copy_file(m_programs.nvavsd, exe, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::copy_file(module, bin / "libnvepx32.so", fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    m_nvavsd = exe.string();
    return true;
  }

  // The engine selection letters the server starts with ("-e"; "h" the
  // libclamav engine, "g" the libyara engine), from the next Start on.
  void UseEngines(std::string letters) { m_engines = std::move(letters); }

  // Starts the agent alone (also done by Start); true once it answers.
  bool StartAgent() {
    if (m_sharedAgent) return Ctl({"ping"}) == 0;
    if (m_agent.IsValid() && m_agent.IsAlive()) return true;
    if (!Spawn({m_programs.nvma}, m_agent)) return false;
    return Until([&] { return Ctl({"ping"}) == 0; }, m_agent);
  }

  // Starts the agent (once) and the server on `port` (0: a free one the
  // first time, the same one afterwards); true once the server itself
  // listens there (a plain connect could reach another test's server). A
  // port picked free a moment ago can be taken before the server binds it;
  // the server then ends and a fresh pick is tried again.
  bool Start(uint16_t port = 0) {
    if (!StartAgent()) return false;
    if (port) m_port = port;
    const bool pick = m_port == 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (pick) m_port = FreeLoopbackPort();
      if (Ctl({"policy", "set", nvavsd::oid::kPortNumber, std::to_string(m_port)}) != 0) return false;
      // Its console output goes to a file in its root.
      if (!Spawn({m_nvavsd, "-a", "-e", m_engines}, m_server, (m_root / "nvavsd.out").string())) return false;
      if (Until([&] { return ListensOn(m_server.Pid(), m_port); }, m_server)) return true;
      if (!pick || m_server.IsAlive()) return false;
    }
    return false;
  }

  // An environment variable for the processes started from now on.
  void SetEnvironment(const std::string& name, const std::string& value) { m_env[name] = value; }

  // Ends the server at once (as a crash would).
  void Crash() { End(m_server, SIGKILL); }
  // Asks the server to stop; its exit code (-1 when it had to be killed).
  int Stop() {
    if (!m_server.IsValid()) return -1;
    m_server.Kill(SIGTERM);
    if (m_server.Wait(40000) != 0) {
      End(m_server, SIGKILL);
      return -1;
    }
    return static_cast<int>(m_server.ExitCode());
  }

  // nvmactl against this server's agent; its exit code, output in `out`.
  int Ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{m_programs.nvmactl};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, out);
  }

  // Another program of this machine root (a client of the server and its
  // agent); its exit code, output in `out`.
  int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
    plat::proc::Process p;
    if (!Spawn(argv, p, {}, true)) return -1;
    std::string text;
    p.ReadOutput(text, 30000);
    if (p.Wait(30000) != 0) return -1;
    if (out) *out = text;
    return static_cast<int>(p.ExitCode());
  }

  uint16_t port() const { return m_port; }
  pid_t serverPid() const { return m_server.Pid(); }
  pid_t agentPid() const { return m_agent.Pid(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  const std::filesystem::path& root() const { return m_root; }

 private:
  // Starts a program with this server's machine root; standard error is
  // dropped (the programs say what they do in their logs).
  bool Spawn(const std::vector<std::string>& argv, plat::proc::Process& out, const std::string& stdoutPath = {},
             bool capture = false) {
    plat::proc::SpawnOptions o;
    o.argv = argv;
    o.setEnv = m_env;
    o.setEnv["VELMORAN_ROOT"] = m_root.string();
    o.stdoutPath = stdoutPath;
    o.stderrPath = "/dev/null";
    o.captureOutput = capture;
    return plat::proc::Process::Spawn(o, out) == 0;
  }

  // Polls `ready` for up to a minute while `process` lives.
  template <class Ready>
  static bool Until(Ready ready, plat::proc::Process& process) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      if (!process.IsAlive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static void End(plat::proc::Process& p, int sig) {
    if (!p.IsValid() || !p.IsAlive()) return;
    p.Kill(sig);
    p.Wait(30000);
  }

  ScanServerPrograms m_programs;
  std::filesystem::path m_root;
  std::string m_nvavsd;
  std::string m_engines = "h";
  std::map<std::string, std::string> m_env;
  plat::proc::Process m_agent;
  plat::proc::Process m_server;
  uint16_t m_port = 0;
  bool m_sharedAgent = false;
};

}  // namespace velmoran::test
