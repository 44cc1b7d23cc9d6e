#pragma once
// The two servers the scan-path benchmark compares, started side by side under
// one temporary machine root and stopped (the root removed) by Stop or the
// destructor:
//   - nvavsd in console mode with the libclamav engine only ("-a -e h") and
//     its agent (tests/support/scan_server_process.h), policy set through
//     nvmactl: the transaction pool size, archive and mail scanning off, the
//     anti-spam engine off (clamd has none), local interaction by file and
//     shared memory allowed; TMPDIR names a folder of
//     its own for libclamav's per-scan scratch folders, as clamd's temporary
//     directory does for clamd, so neither shares /tmp with the machine;
//   - clamd (bench/support/clamd_peer.h) with a copy of every file of the
//     database directory nvavsd's engine loads, MaxThreads equal to the pool
//     size, limits above the largest object, its temporary files on the same
//     kind of file system as nvavsd's engine scratch folder (memory or disk,
//     bench/support/temp_place.h) unless told which.
// The signatures: the build's test signatures, or a set the size of a real
// one (bench/support/signature_set.h) with the test signatures in it, which
// nvavsd then reads from a program folder of its own below the root.
// Also the process figures the benchmark reads: CPU time, peak resident size
// (with its reset) and the machine's busy time.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench/support/temp_place.h"

namespace velmoran::test {
class ScanServerProcess;
}
namespace velmoran::bench {
class ClamdPeer;
}

namespace velmoran::scanpath {

struct ServerPaths {
  std::string nvavsd;
  std::string nvma;
  std::string nvmactl;
};

struct ServerOptions {
  bool unpack = false;                        // archive and mail scanning on in both servers
  bool realisticSignatures = false;           // the set of signature_set.h, else the build's test signatures
  bench::TempKind peerTemp = bench::TempKind::Unknown;  // clamd's temporary files; Unknown: like nvavsd's
};

class Servers {
 public:
  Servers();
  ~Servers();
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Makes the root (VELMORAN_ROOT of this process and the servers) as a new
  // folder in `parent` and a folder for objects in /dev/shm, starts both
  // servers and waits until each answers. Work and temporary files of both
  // servers lie below the root. False with a reason.
  bool Start(const ServerPaths& paths, const std::string& parent, int poolSize, std::string& why,
             const ServerOptions& options = {});
  // Stops the servers and removes both folders; safe to call more than once
  // and from another thread.
  void Stop();

  const std::filesystem::path& root() const { return m_root; }
  // Objects the benchmark keeps in memory as files (/dev/shm/...).
  const std::filesystem::path& memoryDir() const { return m_memoryDir; }
  // Where local-mode clients of nvavsd put their files.
  std::filesystem::path spoolDir() const { return m_root / "spool" / "nvavsd"; }
  // The database directory both servers load.
  const std::string& database() const { return m_database; }
  // What the signatures are ("the build's test signatures" or the set's
  // description).
  const std::string& signatures() const { return m_signatures; }
  // Where each keeps its temporary files: "<path>: <kind>".
  const std::string& nvavsdScratch() const { return m_nvavsdScratch; }
  const std::string& clamdTemp() const { return m_clamdTemp; }
  uint16_t nvavsdPort() const;
  uint16_t clamdPort() const;
  pid_t nvavsdPid() const;
  pid_t clamdPid() const;
  pid_t nvmaPid() const;
  // The engine line nvavsd printed and clamd's VERSION answer.
  const std::string& nvavsdEngine() const { return m_nvavsdEngine; }
  const std::string& clamdVersion() const { return m_clamdVersion; }

 private:
  std::mutex m_stopLock;
  std::filesystem::path m_root;
  std::filesystem::path m_memoryDir;
  std::string m_database;
  std::string m_signatures, m_nvavsdScratch, m_clamdTemp;
  std::filesystem::path m_clamdTempDir;  // made outside the root (memory), removed by Stop
  std::unique_ptr<test::ScanServerProcess> m_nvavsd;
  std::unique_ptr<bench::ClamdPeer> m_clamd;
  std::string m_nvavsdEngine;
  std::string m_clamdVersion;
};

// A connected TCP socket to 127.0.0.1:port with TCP_NODELAY and 120 s send
// and receive time-outs (a safety net; the benchmark never relies on them),
// or -1.
int ConnectWithNoDelay(uint16_t port);

// User plus system CPU time of a process and all its threads, in seconds.
double CpuSeconds(pid_t pid);
// Peak resident size (VmHWM) in kB, -1 when unreadable.
long PeakRssKb(pid_t pid);
// Starts a new peak: VmHWM drops to the current resident size. False when
// the kernel refused.
bool ResetPeakRss(pid_t pid);
// Busy CPU time of the whole machine (all cores, idle and I/O wait left out)
// in seconds.
double MachineBusySeconds();
// IPv4 TCP sockets of the machine (/proc/net/tcp entries, TIME_WAIT included).
long TcpSocketCount();

}  // namespace velmoran::scanpath
