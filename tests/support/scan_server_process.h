#pragma once
// A real scan server for tests and benchmarks: an agent (nvma) and the scan
// server in console mode (nvavsd -a -e h) under a machine root of their own,
// listening on a free loopback port. Each server needs its own agent (the
// agent admits one server module), so each gets its own root; a server on
// the test's own root shares the test's spool folder (local mode).
//
// The engine is the build's libclamav module, or a scripted test engine put
// into a program folder of the server's own. Every process is stopped by the
// destructor. Header-only; the user passes the program paths.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmoran::test {

struct ScanServerPrograms {
  std::string nvma;
  std::string nvmactl;
  std::string nvavsd;
};

// A loopback port that was free a moment ago.
inline uint16_t FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool LoopbackListening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  ::close(fd);
  return ok;
}

class ScanServerProcess {
 public:
  ScanServerProcess(ScanServerPrograms programs, std::filesystem::path root)
      : m_programs(std::move(programs)), m_root(std::move(root)), m_nvavsd(m_programs.nvavsd) {
    std::filesystem::create_directories(m_root);
  }
  ~ScanServerProcess() {
    Kill(m_server, SIGKILL);
    Kill(m_agent, SIGKILL);
  }
  ScanServerProcess(const ScanServerProcess&) = delete;
  ScanServerProcess& operator=(const ScanServerProcess&) = delete;

  // Runs the server from a program folder of its own with `module` as its
  // engine file and `script` beside it (the scripted test engine).
  bool UseScriptedEngine(const std::string& module, const std::string& script) {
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
    std::ofstream(bin / "libnvepx32.so.script") << script;
    m_nvavsd = exe.string();
    return true;
  }

  // Starts the agent (once) and the server on `port` (0: a free one the
  // first time, the same one afterwards); true once it listens.
  bool Start(uint16_t port = 0) {
    if (!StartAgent()) return false;
    if (port) m_port = port;
    if (!m_port) m_port = FreeLoopbackPort();
    if (Ctl({"policy", "set", "1.3.6.1.4.1.6047.18.1.11.20", std::to_string(m_port)}) != 0) return false;
    // Its console output goes to a file in its root.
    int out = ::open((m_root / "nvavsd.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_server = Spawn(m_nvavsd, {"-a", "-e", "h"}, out);
    if (out >= 0) ::close(out);
    if (m_server <= 0) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (LoopbackListening(m_port)) return true;
      int status = 0;
      if (::waitpid(m_server, &status, WNOHANG) == m_server) {
        m_server = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ends the server at once (as a crash would).
  void Crash() { Kill(m_server, SIGKILL); }
  // Asks the server to stop; its exit code (-1 when it had to be killed).
  int Stop() {
    if (!m_server) return -1;
    ::kill(m_server, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(m_server, &status, WNOHANG) == m_server) {
        m_server = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill(m_server, SIGKILL);
    return -1;
  }

  // nvmactl against this server's agent; its exit code, output in `out`.
  int Ctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = Spawn(m_programs.nvmactl, args, fds[1]);
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Starts the agent alone (also done by Start).
  bool StartAgent() {
    if (m_agent) return true;
    m_agent = Spawn(m_programs.nvma, {});
    if (m_agent <= 0) {
      m_agent = 0;
      return false;
    }
    for (int i = 0; i < 1000; ++i) {
      if (Ctl({"ping"}) == 0) return true;
      int status = 0;
      if (::waitpid(m_agent, &status, WNOHANG) == m_agent) {
        m_agent = 0;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  uint16_t port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  pid_t pid() const { return m_server; }
  const std::filesystem::path& root() const { return m_root; }

 private:
  // Starts a program with this server's machine root.
  pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int stdoutFd = -1) {
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "VELMORAN_ROOT=", 14) != 0) env.emplace_back(*e);
    }
    env.push_back("VELMORAN_ROOT=" + m_root.string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  static void Kill(pid_t& pid, int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }

  ScanServerPrograms m_programs;
  std::filesystem::path m_root;
  std::string m_nvavsd;
  pid_t m_agent = 0;
  pid_t m_server = 0;
  uint16_t m_port = 0;
};

}  // namespace velmoran::test
