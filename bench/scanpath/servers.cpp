#include "bench/scanpath/servers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "bench/support/clamd_peer.h"
#include "bench/support/signature_set.h"
#include "lib/scan/protocol/policy_oids.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/signatures.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scan_server_process.h"

namespace velmoran::scanpath {
namespace fs = std::filesystem;
namespace {

// clamd takes objects up to this size whole (the benchmark's largest is 100 MiB).
constexpr int kClamdMaxObjectMiB = 2000;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool MapsHold(pid_t pid, const std::string& library) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

}  // namespace

int ConnectWithNoDelay(uint16_t port) {
  int s = test::ConnectLoopback(port);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval limit{120, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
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
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long TcpSocketCount() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  long n = -1;  // the heading
  while (std::getline(in, line)) ++n;
  return n;
}

Servers::Servers() = default;
Servers::~Servers() { Stop(); }

uint16_t Servers::nvavsdPort() const { return m_nvavsd ? m_nvavsd->port() : 0; }
uint16_t Servers::clamdPort() const { return m_clamd ? m_clamd->port() : 0; }
pid_t Servers::nvavsdPid() const { return m_nvavsd ? m_nvavsd->serverPid() : 0; }
pid_t Servers::clamdPid() const { return m_clamd ? m_clamd->pid() : 0; }
pid_t Servers::nvmaPid() const { return m_nvavsd ? m_nvavsd->agentPid() : 0; }

void Servers::Stop() {
  std::lock_guard<std::mutex> g(m_stopLock);
  m_clamd.reset();
  m_nvavsd.reset();
  std::error_code ec;
  for (fs::path* dir : {&m_root, &m_memoryDir, &m_clamdTempDir}) {
    if (dir->empty()) continue;
    fs::remove_all(*dir, ec);
    dir->clear();
  }
}

bool Servers::Start(const ServerPaths& paths, const std::string& parent, int poolSize, std::string& why,
                    const ServerOptions& options) {
  const bool unpack = options.unpack;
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
  fs::create_directories(m_root / "nvavsd-tmp", ec);

  m_nvavsd = std::make_unique<test::ScanServerProcess>(
      test::ScanServerPrograms{paths.nvma, paths.nvmactl, paths.nvavsd}, m_root);
  m_nvavsd->SetEnvironment("TMPDIR", (m_root / "nvavsd-tmp").string());
  // The signature files: the build's, or the set (its test signatures the
  // build's) in the database folder of a program folder of nvavsd's own.
  const std::string built =
      scanfw::DatabaseDirectory(fs::path(paths.nvavsd).parent_path().string(), scanfw::kClamavEngineId);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(built, ec))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  if (files.empty()) {
    why = "no signature file in " + built;
    return false;
  }
  m_database = built;
  m_signatures = "the build's test signatures";
  if (options.realisticSignatures) {
    if (!m_nvavsd->UseProgramFolder((fs::path(paths.nvavsd).parent_path() / "libnvepx32.so").string())) {
      why = "cannot make a program folder for nvavsd";
      return false;
    }
    m_database = scanfw::DatabaseDirectory((m_root / "bin").string(), scanfw::kClamavEngineId);
    bench::SignatureSet set;
    if (!bench::MakeSignatureSet(m_database, files, {}, set, why)) return false;
    files = set.files;
    m_signatures = set.Describe();
  }
  auto set = [&](const char* oid, int value) {
    return m_nvavsd->Ctl({"policy", "set", oid, std::to_string(value)}) == 0;
  };
  if (!m_nvavsd->StartAgent() || !set(nvavsd::oid::kMaxConcurrentTransactions, poolSize) ||
      !set(nvavsd::oid::kScanInsideArchives, unpack ? 1 : 0) || !set(nvavsd::oid::kScanEmailMessages, unpack ? 1 : 0) ||
      !set(nvavsd::oid::kLocalInteractionMode, 2) || !set(nvavsd::oid::kCSDKUseEngine, 0)) {
    why = "the agent did not start or took no policy";
    return false;
  }
  if (!m_nvavsd->Start()) {
    why = "nvavsd did not listen: " + ReadFile(m_root / "nvavsd.out");
    return false;
  }
  if (!MapsHold(nvavsdPid(), "libnvepx32.so") || MapsHold(nvavsdPid(), "libnvdvx.so")) {
    why = "nvavsd does not run the libclamav engine alone";
    return false;
  }
  std::istringstream out(ReadFile(m_root / "nvavsd.out"));
  std::string line;
  while (std::getline(out, line))
    if (line.find("virus scanner:") != std::string::npos) m_nvavsdEngine = line;

  // clamd's temporary files on the kind of file system nvavsd's engines use
  // (disk when that cannot be told), or the kind asked for.
  std::string scratch;
  const bench::TempKind ours = bench::HeldScratchKind(nvavsdPid(), scratch);
  m_nvavsdScratch = (scratch.empty() ? std::string("no engine scratch folder held open") : scratch) + ": " +
                    bench::TempKindName(ours);
  bench::TempKind kind = options.peerTemp;
  std::string chosen = "asked for";
  if (kind == bench::TempKind::Unknown) {
    kind = ours == bench::TempKind::Memory ? bench::TempKind::Memory : bench::TempKind::Disk;
    chosen = ours == bench::TempKind::Unknown ? "disk, since nvavsd's could not be told" : "like nvavsd's";
  }
  const std::string temp = bench::MakeTempFolder(kind, m_root.string(), "clamd-tmp-");
  if (temp.empty()) {
    why = "cannot make clamd's temporary folder";
    return false;
  }
  if (kind == bench::TempKind::Memory) m_clamdTempDir = temp;
  m_clamdTemp = temp + ": " + bench::TempKindName(bench::KindOf(temp)) + " (" + chosen + ")";
  // clamd gets every file of nvavsd's libclamav database directory, and nothing else.
  m_clamd = std::make_unique<bench::ClamdPeer>((m_root / "clamd").string(), files, poolSize, kClamdMaxObjectMiB,
                                               unpack, temp);
  if (!m_clamd->ready()) {
    why = "clamd did not answer: " + ReadFile(m_root / "clamd" / "clamd.log");
    return false;
  }
  m_clamdVersion = m_clamd->Version();
  return true;
}

}  // namespace velmoran::scanpath
