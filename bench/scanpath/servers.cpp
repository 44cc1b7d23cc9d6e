#include "bench/scanpath/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"

namespace velmoran::scanpath {
namespace fs = std::filesystem;
namespace {

// Policy variables of the scan server (below 1.3.6.1.4.1.6047.18.1).
constexpr const char* kPolicyPort = "1.3.6.1.4.1.6047.18.1.11.20";
constexpr const char* kPolicyLocalMode = "1.3.6.1.4.1.6047.18.1.11.100";
constexpr const char* kPolicyPoolSize = "1.3.6.1.4.1.6047.18.1.40.50";
constexpr const char* kPolicyScanArchives = "1.3.6.1.4.1.6047.18.1.25.20";
constexpr const char* kPolicyScanMail = "1.3.6.1.4.1.6047.18.1.25.31";

// Waits for a server to come up.
constexpr auto kStartLimit = std::chrono::seconds(60);

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool RunTool(const std::vector<std::string>& argv, const fs::path& log) {
  plat::proc::SpawnOptions o;
  o.argv = argv;
  o.stdoutPath = log.string();
  o.stderrPath = log.string();
  plat::proc::Process p;
  if (plat::proc::Process::Spawn(o, p) != 0) return false;
  if (p.Wait(30000) != 0) {
    p.Kill();
    p.Wait(5000);
    return false;
  }
  return p.ExitCode() == 0;
}

// Sends a clamd command on a fresh connection and gives the answer (empty
// when none came).
std::string AskClamd(uint16_t port, const std::string& command) {
  int s = ConnectLoopback(port);
  if (s < 0) return {};
  std::string msg = "z" + command;
  msg.push_back('\0');
  std::string reply;
  if (::send(s, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
    char buf[512];
    for (;;) {
      ssize_t r = ::recv(s, buf, sizeof(buf), 0);
      if (r <= 0) break;
      reply.append(buf, static_cast<size_t>(r));
      if (reply.find('\0') != std::string::npos) break;
    }
  }
  ::close(s);
  size_t nul = reply.find('\0');
  if (nul != std::string::npos) reply.resize(nul);
  return reply;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MapsHold(pid_t pid, const std::string& library) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

void StopProcess(plat::proc::Process& p) {
  if (!p.IsValid() || !p.IsAlive()) return;
  p.Kill(SIGTERM);
  if (p.Wait(20000) != 0) {
    p.Kill(SIGKILL);
    p.Wait(5000);
  }
}

}  // namespace

uint16_t FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

int ConnectLoopback(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval limit{120, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && in >> field; ++i) {
  }
  in >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double MachineBusySeconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

long TcpSocketCount() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  long n = -1;  // the heading
  while (std::getline(in, line)) ++n;
  return n;
}

Servers::~Servers() { Stop(); }

void Servers::Stop() {
  std::lock_guard<std::mutex> g(m_stopLock);
  StopProcess(m_clamd);
  StopProcess(m_nvavsd);
  StopProcess(m_nvma);
  std::error_code ec;
  for (fs::path* dir : {&m_root, &m_memoryDir}) {
    if (dir->empty()) continue;
    fs::remove_all(*dir, ec);
    dir->clear();
  }
}

bool Servers::Start(const ServerPaths& paths, const std::string& parent, int poolSize, std::string& why) {
  std::string tmpl = (fs::path(parent) / "scanpath-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    why = "cannot make a temporary folder in " + parent;
    return false;
  }
  m_root = tmpl;
  std::string memory = "/dev/shm/scanpath-XXXXXX";
  if (!mkdtemp(memory.data())) {
    why = "cannot make a folder in /dev/shm";
    return false;
  }
  m_memoryDir = memory;
  // The benchmark's own shared-memory sections must be named under the
  // servers' root.
  setenv("VELMORAN_ROOT", m_root.c_str(), 1);
  std::error_code ec;
  fs::create_directories(spoolDir(), ec);
  return StartNvavsd(paths, poolSize, why) && StartClamd(paths, poolSize, why);
}

bool Servers::StartNvavsd(const ServerPaths& paths, int poolSize, std::string& why) {
  plat::proc::SpawnOptions o;
  o.argv = {paths.nvma};
  o.stdoutPath = (m_root / "nvma.out").string();
  o.stderrPath = o.stdoutPath;
  if (plat::proc::Process::Spawn(o, m_nvma) != 0) {
    why = "cannot start " + paths.nvma;
    return false;
  }
  m_nvavsdPort = FreeLoopbackPort();
  const fs::path log = m_root / "nvmactl.out";
  auto set = [&](const char* oid, int value) {
    return RunTool({paths.nvmactl, "policy", "set", oid, std::to_string(value)}, log);
  };
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!set(kPolicyPort, m_nvavsdPort)) {
    if (std::chrono::steady_clock::now() > deadline || !m_nvma.IsAlive()) {
      why = "the agent did not start: " + ReadFile(m_root / "nvma.out") + ReadFile(log);
      return false;
    }
    SleepMs(100);
  }
  if (!set(kPolicyPoolSize, poolSize) || !set(kPolicyScanArchives, 0) || !set(kPolicyScanMail, 0) ||
      !set(kPolicyLocalMode, 2)) {
    why = "cannot set the scan server's policy: " + ReadFile(log);
    return false;
  }

  o.argv = {paths.nvavsd, "-a", "-e", "h"};
  std::error_code ec;
  fs::create_directories(m_root / "nvavsd-tmp", ec);
  o.setEnv["TMPDIR"] = (m_root / "nvavsd-tmp").string();
  o.stdoutPath = (m_root / "nvavsd.out").string();
  o.stderrPath = o.stdoutPath;
  if (plat::proc::Process::Spawn(o, m_nvavsd) != 0) {
    why = "cannot start " + paths.nvavsd;
    return false;
  }
  for (;;) {
    int s = ConnectLoopback(m_nvavsdPort);
    if (s >= 0) {
      ::close(s);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline || !m_nvavsd.IsAlive()) {
      why = "nvavsd did not listen: " + ReadFile(m_root / "nvavsd.out");
      return false;
    }
    SleepMs(100);
  }
  if (!MapsHold(m_nvavsd.Pid(), "libnvepx32.so") || MapsHold(m_nvavsd.Pid(), "libnvdvx.so")) {
    why = "nvavsd does not run the libclamav engine alone";
    return false;
  }
  std::istringstream out(ReadFile(m_root / "nvavsd.out"));
  std::string line;
  while (std::getline(out, line))
    if (line.find("virus scanner:") != std::string::npos) m_nvavsdEngine = line;
  m_database = scanfw::DatabaseDirectory(fs::path(paths.nvavsd).parent_path().string(), scanfw::kClamavEngineId);
  return true;
}

bool Servers::StartClamd(const ServerPaths& paths, int poolSize, std::string& why) {
  const fs::path dir = m_root / "clamd";
  std::error_code ec;
  fs::create_directories(dir / "db", ec);
  // Every file of nvavsd's libclamav database directory, and nothing else.
  int copied = 0;
  for (const auto& entry : fs::directory_iterator(m_database, ec)) {
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), dir / "db" / entry.path().filename(), ec);
    if (ec) {
      why = "cannot copy " + entry.path().string();
      return false;
    }
    ++copied;
  }
  if (copied == 0) {
    why = "no signature file in " + m_database;
    return false;
  }
  // clamd's temporary files on the file system of nvavsd's work files (the root).
  fs::create_directories(m_root / "clamd-tmp", ec);
  m_clamdPort = FreeLoopbackPort();
  std::ofstream conf(dir / "clamd.conf");
  conf << "Foreground yes\n"
       << "TCPSocket " << m_clamdPort << "\nTCPAddr 127.0.0.1\n"
       << "DatabaseDirectory " << (dir / "db").string() << "\n"
       << "TemporaryDirectory " << (m_root / "clamd-tmp").string() << "\n"
       << "LogFile " << (dir / "clamd.log").string() << "\n"
       << "MaxThreads " << poolSize << "\n"
       << "MaxQueue 1000\nMaxConnectionQueueLength 1000\n"
       << "StreamMaxLength 2000M\nMaxFileSize 2000M\nMaxScanSize 2000M\n"
       << "ScanArchive no\nScanMail no\nHeuristicAlerts no\n";
  conf.close();
  plat::proc::SpawnOptions o;
  o.argv = {paths.clamd, "--config-file=" + (dir / "clamd.conf").string()};
  o.stdoutPath = (dir / "clamd.out").string();
  o.stderrPath = o.stdoutPath;
  if (plat::proc::Process::Spawn(o, m_clamd) != 0) {
    why = "cannot start " + paths.clamd;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (AskClamd(m_clamdPort, "PING") != "PONG") {
    if (std::chrono::steady_clock::now() > deadline || !m_clamd.IsAlive()) {
      why = "clamd did not answer: " + ReadFile(dir / "clamd.out") + ReadFile(dir / "clamd.log");
      return false;
    }
    SleepMs(100);
  }
  m_clamdVersion = AskClamd(m_clamdPort, "VERSION");
  return true;
}

}  // namespace velmoran::scanpath
