// The whole scan path of nvavsd against clamd, like for like: one load
// generator, the same objects, the same signatures, the same concurrency.
//
//   scanpath_bench [--transports=net,file,shm] [--sizes=1K,64K,1M,10M,100M]
//                  [--clients=1,8,64] [--rounds=3] [--seconds=1] [--pool=10]
//                  [--full] [--repeat] [--only=nvavsd|clamd] [--root=DIR] [--nvavsd=PATH]
//                  [--nvma=PATH] [--nvmactl=PATH] [--signatures=realistic|test]
//                  [--peer-temp=auto|memory|disk]
//
// It starts nvavsd ("-a -e h": the libclamav engine alone) and clamd with
// copies of the same signature files (servers.h): by default a set the size
// of a real one made from a fixed seed (bench/support/signature_set.h), with
// --signatures=test the build's two test hashes alone. clamd's temporary
// folder lies on the kind of file system nvavsd's engine scratch folder lies
// on (--peer-temp=memory or disk puts it there instead). It checks that both report the
// standard test file under the same name and a clean object as clean, then for
// every transport, size and client count runs paired rounds A B A B...: each
// round runs the clients against nvavsd for the given time, then against
// clamd. Clients loop one object at a time, start to verdict (clients.h);
// every object is a new one (a stamp in its first bytes), unless --repeat
// sends the same bytes every time (then libclamav's cache of clean objects
// answers on both servers).
// Printed per cell: objects/s (median of the rounds), MB/s (10^6 bytes),
// p50/p99 latency over every object of the rounds, server CPU time per object,
// the server's peak resident size during the rounds, the median of the
// per-round ratios nvavsd/clamd of objects/s with its range, and what the rest
// of the machine kept busy meanwhile (cores) with the load average.
// The default matrix leaves 64 clients at 100 MB out (--full adds them and
// more rounds). --only runs one server (no ratio), for profiling. --root is
// the folder that gets the temporary machine root, with the work and
// temporary files of both servers (default /tmp; /dev/shm takes the disk out).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/scanpath/clients.h"
#include "bench/scanpath/servers.h"
#include "bench/support/bench_report.h"
#include "bench/support/clamd_peer.h"
#include "platform/named/named.h"
#include "standins/scanfw/signatures.h"

namespace velmoran::scanpath {
namespace {

using bench::LoadAverage;
using bench::Median;

using Clock = std::chrono::steady_clock;

// Per-client copies of an object are made up to this many bytes per cell;
// further clients share them.
constexpr uint64_t kCopyBudget = 1ull << 30;
constexpr const char* kSectionPrefix = "NVAVSD_SHM_scanpath_";

// Set on SIGINT, SIGTERM or SIGHUP: clients finish their object, the run
// stops and everything is cleaned up.
std::atomic<bool> g_stop{false};

struct Options {
  std::vector<Transport> transports = {Transport::Network, Transport::LocalFile, Transport::SharedMemory};
  std::vector<uint64_t> sizes = {1ull << 10, 64ull << 10, 1ull << 20, 10ull << 20, 100ull << 20};
  std::vector<int> clients = {1, 8, 64};
  int rounds = 3;
  double seconds = 1.0;
  int pool = 10;
  std::string rootParent = "/tmp";
  bool full = false;
  bool repeat = false;  // the same bytes every time instead of a new object
  ServerOptions servers{false, true, bench::TempKind::Unknown};
  std::string only;     // "", "nvavsd" or "clamd"
  ServerPaths paths;
};

enum class Side { Nvavsd, Clamd };
const char* SideName(Side s) { return s == Side::Nvavsd ? "nvavsd" : "clamd"; }

std::string SizeName(uint64_t size) {
  if (size >= (1ull << 20) && size % (1ull << 20) == 0) return std::to_string(size >> 20) + "M";
  if (size >= 1024 && size % 1024 == 0) return std::to_string(size >> 10) + "K";
  return std::to_string(size);
}

// Clean random bytes, the same for every run of the benchmark.
std::string Content(uint64_t size) {
  std::mt19937_64 rng(size);
  std::string s(size, '\0');
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  for (; i < size; ++i) s[i] = static_cast<char>(rng());
  return s;
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out.flush());
}

// Where one cell's objects lie: per-client copies (within the budget) as the
// transport needs them; removed by the destructor.
class Placement {
 public:
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  Placement() = default;
  ~Placement() {
    for (auto& [view, length] : m_maps) ::munmap(view, length);
    for (const std::string& f : m_files) ::unlink(f.c_str());
    for (auto& [mapping, view] : m_sections) {
      if (view) plat::UnmapViewOfFile(view);
      if (mapping) plat::CloseHandle(mapping);
    }
  }

  bool Make(Transport t, const std::string& content, int clients, bool repeat, const Servers& servers,
            std::string& error) {
    m_content = &content;
    uint64_t copies =
        t == Transport::Network ? 1 : std::max<uint64_t>(1, kCopyBudget / std::max<size_t>(1, content.size()));
    copies = std::min<uint64_t>(copies, static_cast<uint64_t>(clients));
    m_shared = t != Transport::Network && copies < static_cast<uint64_t>(clients);
    for (uint64_t i = 0; i < copies; ++i) {
      ClientObject o;
      o.bytes = &content;
      o.size = content.size();
      o.repeat = repeat;
      const std::string tag = std::to_string(getpid()) + "_" + std::to_string(i);
      if (t == Transport::LocalFile) {
        o.file = (servers.spoolDir() / ("scanpath_" + tag + ".bin")).string();
        m_files.push_back(o.file);
        if (!WriteFile(o.file, content)) {
          error = "cannot write " + o.file;
          return false;
        }
      } else if (t == Transport::SharedMemory) {
        o.section = kSectionPrefix + tag;
        plat::Handle mapping = plat::CreateFileMapping(o.section, std::max<size_t>(1, content.size()));
        void* view = mapping ? plat::MapViewOfFile(mapping) : nullptr;
        m_sections.emplace_back(mapping, view);
        if (!view) {
          error = "cannot make the section " + o.section;
          return false;
        }
        std::memcpy(view, content.data(), content.size());
        o.sectionView = static_cast<char*>(view);
        o.memoryFile = (servers.memoryDir() / ("scanpath_" + tag + ".bin")).string();
        m_files.push_back(o.memoryFile);
        if (!WriteFile(o.memoryFile, content) || !(o.memoryFileView = Map(o.memoryFile, content.size()))) {
          error = "cannot write " + o.memoryFile;
          return false;
        }
      }
      m_objects.push_back(std::move(o));
    }
    return true;
  }

  const ClientObject& For(int client) const { return m_objects[static_cast<size_t>(client) % m_objects.size()]; }
  bool shared() const { return m_shared; }

 private:
  char* Map(const std::string& file, size_t size) {
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    m_maps.emplace_back(p, size);
    return static_cast<char*>(p);
  }

  const std::string* m_content = nullptr;
  std::vector<ClientObject> m_objects;
  std::vector<std::string> m_files;
  std::vector<std::pair<plat::Handle, void*>> m_sections;
  std::vector<std::pair<void*, size_t>> m_maps;
  bool m_shared = false;
};

struct RunStats {
  uint64_t objects = 0;
  double seconds = 0;
  std::vector<float> latencyMs;
  double serverCpu = 0;   // seconds
  double otherCores = 0;  // busy cores outside the servers, their agent and this program
  long peakKb = -1;
  std::string error;
  double rate() const { return seconds > 0 ? static_cast<double>(objects) / seconds : 0; }
};

std::unique_ptr<IScanClient> OpenClient(Side side, Transport t, const ClientObject& o, const Servers& s,
                                        std::string& error) {
  return side == Side::Nvavsd ? OpenScipClient(s.nvavsdPort(), t, o, error)
                              : OpenClamdClient(s.clamdPort(), t, o, error);
}

// Our own processes, whose CPU time is not "the rest of the machine".
double OwnCpu(const Servers& s) {
  return CpuSeconds(s.nvavsdPid()) + CpuSeconds(s.clamdPid()) + CpuSeconds(s.nvmaPid()) + CpuSeconds(getpid());
}

// One run: `clients` threads, each with its own connection(s), scanning
// until `seconds` passed (at least one object each). The rate counts every
// object over the time until the last one finished.
RunStats Run(Side side, Transport t, const Placement& placement, int clients, double seconds, const Servers& s) {
  RunStats out;
  std::vector<std::unique_ptr<IScanClient>> conns;
  for (int i = 0; i < clients; ++i) {
    auto c = OpenClient(side, t, placement.For(i), s, out.error);
    if (!c) return out;
    conns.push_back(std::move(c));
  }
  const pid_t server = side == Side::Nvavsd ? s.nvavsdPid() : s.clamdPid();
  ResetPeakRss(server);
  std::vector<std::vector<float>> lat(static_cast<size_t>(clients));
  std::vector<Clock::time_point> finished(static_cast<size_t>(clients));
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::latch ready(clients + 1);
  std::latch go(1);
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = lat[static_cast<size_t>(i)];
      ready.count_down();
      go.wait();
      do {
        const auto t0 = Clock::now();
        Verdict v;
        std::string error;
        bool ok = conns[static_cast<size_t>(i)]->Scan(v, error);
        if (ok && v.infected) {
          ok = false;
          error = "clean object reported as \"" + v.name + "\"";
        }
        if (!ok) {
          std::lock_guard<std::mutex> g(errorLock);
          if (out.error.empty()) out.error = std::string(SideName(side)) + ": " + error;
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
      } while (Clock::now() < end && !failed && !g_stop);
      finished[static_cast<size_t>(i)] = Clock::now();
    });
  }
  ready.arrive_and_wait();
  const double cpu0 = CpuSeconds(server), own0 = OwnCpu(s), busy0 = MachineBusySeconds();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.count_down();
  for (auto& th : threads) th.join();
  const auto last = *std::max_element(finished.begin(), finished.end());
  out.seconds = std::chrono::duration<double>(last - start).count();
  out.serverCpu = CpuSeconds(server) - cpu0;
  out.otherCores = std::max(0.0, (MachineBusySeconds() - busy0) - (OwnCpu(s) - own0)) / out.seconds;
  out.peakKb = PeakRssKb(server);
  for (auto& l : lat) {
    out.objects += l.size();
    out.latencyMs.insert(out.latencyMs.end(), l.begin(), l.end());
  }
  return out;
}

double Percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

struct SideSummary {
  bool ran = false;
  double rate = 0, mbps = 0, p50 = 0, p99 = 0, cpuMsPerObject = 0;
  long peakKb = -1;
  std::vector<double> rates;
};

SideSummary Summarise(std::vector<RunStats>& runs, uint64_t size) {
  SideSummary s;
  if (runs.empty()) return s;
  s.ran = true;
  std::vector<float> lat;
  std::vector<double> cpu;
  for (RunStats& r : runs) {
    s.rates.push_back(r.rate());
    lat.insert(lat.end(), r.latencyMs.begin(), r.latencyMs.end());
    if (r.objects) cpu.push_back(r.serverCpu * 1000.0 / static_cast<double>(r.objects));
    s.peakKb = std::max(s.peakKb, r.peakKb);
  }
  s.rate = Median(s.rates);
  s.mbps = s.rate * static_cast<double>(size) / 1e6;
  s.p50 = Percentile(lat, 0.50);
  s.p99 = Percentile(lat, 0.99);
  s.cpuMsPerObject = Median(cpu);
  return s;
}

struct Cell {
  Transport transport = Transport::Network;
  uint64_t size = 0;
  int clients = 0;
  SideSummary a, b;
  double ratio = 0, ratioMin = 0, ratioMax = 0;
  double otherCores = 0;
  std::string load;
  long tcpSockets = 0;
  bool shared = false;
  std::string error;
};

void PrintHeader() {
  std::printf("%-4s %5s %3s | %-54s | %-54s | %-20s | %s\n", "", "", "", "nvavsd (SCIP)", "clamd", "nvavsd/clamd obj/s",
              "machine");
  std::printf("%-4s %5s %3s | %9s %8s %7s %7s %7s %6s | %9s %8s %7s %7s %7s %6s | %6s %13s | %5s %6s %s\n", "tr",
              "size", "cl", "obj/s", "MB/s", "p50 ms", "p99 ms", "cpu ms", "RSS MB", "obj/s", "MB/s", "p50 ms",
              "p99 ms", "cpu ms", "RSS MB", "median", "range", "other", "tcp", "load avg");
}

std::string SideColumns(const SideSummary& s) {
  char buf[128];
  if (!s.ran) {
    std::snprintf(buf, sizeof(buf), "%54s", "-");
  } else {
    std::snprintf(buf, sizeof(buf), "%9.1f %8.1f %7.2f %7.2f %7.2f %6.1f", s.rate, s.mbps, s.p50, s.p99,
                  s.cpuMsPerObject, s.peakKb / 1024.0);
  }
  return buf;
}

void PrintCell(const Cell& c) {
  if (!c.error.empty()) {
    std::printf("%-4s %5s %3d | failed: %s\n", TransportName(c.transport), SizeName(c.size).c_str(), c.clients,
                c.error.c_str());
    std::fflush(stdout);
    return;
  }
  char ratio[64];
  if (c.a.ran && c.b.ran) {
    std::snprintf(ratio, sizeof(ratio), "%5.2fx %5.2f-%5.2fx", c.ratio, c.ratioMin, c.ratioMax);
  } else {
    std::snprintf(ratio, sizeof(ratio), "%20s", "-");
  }
  std::printf("%-4s %5s %3d | %s | %s | %s | %5.1f %6ld %s%s\n", TransportName(c.transport), SizeName(c.size).c_str(),
              c.clients, SideColumns(c.a).c_str(), SideColumns(c.b).c_str(), ratio, c.otherCores, c.tcpSockets,
              c.load.c_str(), c.shared ? " (clients share object copies)" : "");
  std::fflush(stdout);
}

Cell RunCell(const Options& o, const Servers& servers, Transport t, uint64_t size, int clients,
             const std::string& content) {
  Cell c;
  c.transport = t;
  c.size = size;
  c.clients = clients;
  Placement placement;
  if (!placement.Make(t, content, clients, o.repeat, servers, c.error)) return c;
  c.shared = placement.shared();
  std::vector<Side> sides;
  if (o.only != "clamd") sides.push_back(Side::Nvavsd);
  if (o.only != "nvavsd") sides.push_back(Side::Clamd);
  // Warm-up: connections, page cache, pool threads.
  for (Side side : sides) {
    RunStats w = Run(side, t, placement, clients, 0.2, servers);
    if (!w.error.empty()) {
      c.error = w.error;
      return c;
    }
  }
  std::map<Side, std::vector<RunStats>> runs;
  std::vector<double> ratios, other;
  for (int r = 0; r < o.rounds && !g_stop; ++r) {
    for (Side side : sides) {
      RunStats s = Run(side, t, placement, clients, o.seconds, servers);
      if (!s.error.empty()) {
        c.error = s.error;
        return c;
      }
      other.push_back(s.otherCores);
      runs[side].push_back(std::move(s));
    }
    if (sides.size() == 2) ratios.push_back(runs[Side::Nvavsd].back().rate() / runs[Side::Clamd].back().rate());
  }
  c.a = Summarise(runs[Side::Nvavsd], size);
  c.b = Summarise(runs[Side::Clamd], size);
  if (!ratios.empty()) {
    c.ratio = Median(ratios);
    c.ratioMin = *std::min_element(ratios.begin(), ratios.end());
    c.ratioMax = *std::max_element(ratios.begin(), ratios.end());
  }
  c.otherCores = Median(other);
  c.load = LoadAverage();
  c.tcpSockets = TcpSocketCount();
  return c;
}

// The standard test file must come back from both servers under one name,
// over every transport of the run, before anything is timed.
bool CheckVerdicts(const Options& o, const Servers& servers) {
  const std::string testFile = scanfw::StandardTestFile();
  bool ok = true;
  for (Transport t : o.transports) {
    Placement placement;
    std::string error;
    if (!placement.Make(t, testFile, 1, true, servers, error)) {
      std::printf("verdict check %s: %s\n", TransportName(t), error.c_str());
      return false;
    }
    std::string names[2];
    for (Side side : {Side::Nvavsd, Side::Clamd}) {
      auto client = OpenClient(side, t, placement.For(0), servers, error);
      Verdict v;
      if (!client || !client->Scan(v, error)) {
        names[side == Side::Clamd] = "(" + error + ")";
        ok = false;
      } else {
        names[side == Side::Clamd] = v.infected ? v.name : "(clean)";
        ok = ok && v.infected && v.name == scanfw::kTestFileDetection;
      }
    }
    std::printf("verdict check %-4s: standard test file -> nvavsd \"%s\", clamd \"%s\"\n", TransportName(t),
                names[0].c_str(), names[1].c_str());
  }
  return ok;
}

bool ParseList(const char* text, std::vector<std::string>& out) {
  out.clear();
  std::string s = text;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    if (comma > pos) out.push_back(s.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return !out.empty();
}

bool ParseSize(const std::string& s, uint64_t& size) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str()) return false;
  std::string unit = end;
  if (unit == "K" || unit == "k")
    v <<= 10;
  else if (unit == "M" || unit == "m")
    v <<= 20;
  else if (!unit.empty())
    return false;
  size = v;
  return v > 0 && v < (4ull << 30);
}

bool ParseOptions(int argc, char** argv, Options& o) {
  auto value = [](const char* arg, const char* name) -> const char* {
    size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
  };
  bool sizesGiven = false, clientsGiven = false, roundsGiven = false, secondsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v;
    std::vector<std::string> list;
    if (std::strcmp(a, "--full") == 0) {
      o.full = true;
    } else if (std::strcmp(a, "--repeat") == 0) {
      o.repeat = true;
    } else if ((v = value(a, "--transports"))) {
      if (!ParseList(v, list)) return false;
      o.transports.clear();
      for (const std::string& t : list) {
        if (t == "net")
          o.transports.push_back(Transport::Network);
        else if (t == "file")
          o.transports.push_back(Transport::LocalFile);
        else if (t == "shm")
          o.transports.push_back(Transport::SharedMemory);
        else
          return false;
      }
    } else if ((v = value(a, "--sizes"))) {
      if (!ParseList(v, list)) return false;
      o.sizes.clear();
      for (const std::string& s : list) {
        uint64_t size = 0;
        if (!ParseSize(s, size)) return false;
        o.sizes.push_back(size);
      }
      sizesGiven = true;
    } else if ((v = value(a, "--clients"))) {
      if (!ParseList(v, list)) return false;
      o.clients.clear();
      for (const std::string& s : list) {
        int n = std::atoi(s.c_str());
        if (n < 1 || n > 1024) return false;
        o.clients.push_back(n);
      }
      clientsGiven = true;
    } else if ((v = value(a, "--rounds"))) {
      o.rounds = std::atoi(v);
      roundsGiven = true;
      if (o.rounds < 1) return false;
    } else if ((v = value(a, "--seconds"))) {
      o.seconds = std::atof(v);
      secondsGiven = true;
      if (o.seconds <= 0) return false;
    } else if ((v = value(a, "--pool"))) {
      o.pool = std::atoi(v);
      if (o.pool < 1) return false;
    } else if ((v = value(a, "--root"))) {
      o.rootParent = v;
    } else if ((v = value(a, "--signatures"))) {
      if (std::strcmp(v, "realistic") != 0 && std::strcmp(v, "test") != 0) return false;
      o.servers.realisticSignatures = std::strcmp(v, "realistic") == 0;
    } else if ((v = value(a, "--peer-temp"))) {
      if (std::strcmp(v, "auto") == 0)
        o.servers.peerTemp = bench::TempKind::Unknown;
      else if (std::strcmp(v, "memory") == 0)
        o.servers.peerTemp = bench::TempKind::Memory;
      else if (std::strcmp(v, "disk") == 0)
        o.servers.peerTemp = bench::TempKind::Disk;
      else
        return false;
    } else if ((v = value(a, "--only"))) {
      o.only = v;
      if (o.only != "nvavsd" && o.only != "clamd") return false;
    } else if ((v = value(a, "--nvavsd"))) {
      o.paths.nvavsd = v;
    } else if ((v = value(a, "--nvma"))) {
      o.paths.nvma = v;
    } else if ((v = value(a, "--nvmactl"))) {
      o.paths.nvmactl = v;
    } else {
      return false;
    }
  }
  if (o.full) {
    if (!roundsGiven) o.rounds = 5;
    if (!secondsGiven) o.seconds = 2.0;
  }
  (void)sizesGiven;
  (void)clientsGiven;
  return true;
}

// The default matrix leaves out 64 clients at 100 MB (over a minute a round).
bool InMatrix(const Options& o, uint64_t size, int clients) {
  return o.full || !(size >= (100ull << 20) && clients > 8);
}

// The type and mount options of the file system that holds `path`.
std::string FileSystemOf(const std::string& path) {
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, type, opts, rest, best, bestDir;
  while (mounts >> dev >> dir >> type >> opts && std::getline(mounts, rest)) {
    bool under = path == dir || (path.compare(0, dir.size(), dir) == 0 && (dir == "/" || path[dir.size()] == '/'));
    if (under && dir.size() >= bestDir.size()) {
      bestDir = dir;
      best = type + " " + opts;
    }
  }
  return best;
}

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own: the run stops after
// the objects under way; when it does not end within a minute, the servers
// are stopped and the program ends.
void WatchSignals(Servers& servers) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &servers] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    std::fprintf(stderr, "scanpath_bench: stopping\n");
    g_stop = true;
    std::this_thread::sleep_for(std::chrono::seconds(60));
    servers.Stop();
    _exit(128 + sig);
  }).detach();
}

int Main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  o.paths.nvavsd = SCANPATH_NVAVSD;
  o.paths.nvma = SCANPATH_NVMA;
  o.paths.nvmactl = SCANPATH_NVMACTL;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr, "%s",
                 "usage: scanpath_bench [--transports=net,file,shm] [--sizes=1K,64K,1M,10M,100M]\n"
                 "         [--clients=1,8,64] [--rounds=N] [--seconds=S] [--pool=N] [--full] [--repeat]\n"
                 "         [--only=nvavsd|clamd] [--root=DIR] [--nvavsd=PATH] [--nvma=PATH]\n"
                 "         [--nvmactl=PATH] [--signatures=realistic|test] [--peer-temp=auto|memory|disk]\n");
    return 2;
  }
  if (access(bench::kClamdProgram, X_OK) != 0) {
    std::fprintf(stderr, "scanpath_bench: %s is not installed\n", bench::kClamdProgram);
    return 2;
  }
  Servers servers;
  WatchSignals(servers);
  std::string why;
  const double busyBefore = MachineBusySeconds();
  const auto quietStart = Clock::now();
  if (!servers.Start(o.paths, o.rootParent, o.pool, why, o.servers)) {
    std::fprintf(stderr, "scanpath_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("machine: %u cores, load average %s, busy cores while the servers started: %.1f\n",
              std::thread::hardware_concurrency(), LoadAverage().c_str(),
              (MachineBusySeconds() - busyBefore) / std::chrono::duration<double>(Clock::now() - quietStart).count());
  std::printf("nvavsd -a -e h: pid %d, port %u, %s\n", servers.nvavsdPid(), servers.nvavsdPort(),
              servers.nvavsdEngine().c_str());
  std::printf("clamd: pid %d, port %u, %s\n", servers.clamdPid(), servers.clamdPort(), servers.clamdVersion().c_str());
  std::printf(
      "signatures: %s; nvavsd reads them from %s, clamd a copy of every file; transaction pool = MaxThreads = %d; "
      "archive and mail scanning off on both, nvavsd's anti-spam engine off\n",
      servers.signatures().c_str(), servers.database().c_str(), o.pool);
  std::printf("temporary files of the engines: nvavsd %s; clamd %s\n", servers.nvavsdScratch().c_str(),
              servers.clamdTemp().c_str());
  std::printf("work files of both below %s (%s)\n", servers.root().c_str(),
              FileSystemOf(servers.root().string()).c_str());
  std::printf(
      "pairs: net = SCIP network mode vs INSTREAM (one connection per object); file = SCIP local file vs SCAN "
      "of the same spool file; shm = SCIP shared memory vs SCAN of the same bytes in /dev/shm "
      "(SCAN in a persistent IDSESSION)\n");
  std::printf("objects: clean random bytes, %s\n",
              o.repeat ? "the same bytes every time (--repeat)"
                       : "each one new (a client tag and counter in its first 16 bytes)");
  std::printf(
      "rounds: %d paired (nvavsd then clamd), %.1f s each; ratio = median of the per-round ratios; "
      "latency over all objects; cpu ms = server CPU per object; RSS = peak during the rounds;\n"
      "machine: other = busy cores outside both servers, the agent and this program (median of the runs), "
      "tcp = TCP sockets of the machine (TIME_WAIT included)\n\n",
      o.rounds, o.seconds);
  if (!CheckVerdicts(o, servers)) {
    std::printf("the servers do not report the standard test file alike: nothing timed\n");
    return 1;
  }
  for (uint64_t size : o.sizes) {
    const std::string clean = Content(size);
    for (Transport t : o.transports) {
      Placement p;
      std::string error;
      if (!p.Make(t, clean, 1, o.repeat, servers, error)) continue;
      Verdict va, vb;
      auto a = OpenScipClient(servers.nvavsdPort(), t, p.For(0), error);
      auto b = OpenClamdClient(servers.clamdPort(), t, p.For(0), error);
      if (!a || !b || !a->Scan(va, error) || !b->Scan(vb, error) || va.infected || vb.infected) {
        std::printf("verdict check %s %s: the clean object is not clean on both (%s)\n", TransportName(t),
                    SizeName(size).c_str(), error.c_str());
        return 1;
      }
    }
  }
  std::printf("verdict check: the clean objects of every size are clean on both\n\n");

  PrintHeader();
  std::vector<Cell> cells;
  for (Transport t : o.transports) {
    for (uint64_t size : o.sizes) {
      const std::string content = Content(size);
      for (int clients : o.clients) {
        if (g_stop) break;
        if (!InMatrix(o, size, clients)) continue;
        cells.push_back(RunCell(o, servers, t, size, clients, content));
        PrintCell(cells.back());
      }
    }
  }

  // Scaling with clients, per server (unpaired: from the medians of separate cells).
  std::printf("\nscaling of objects/s with clients (x of 1 client):\n");
  for (const Cell& c : cells) {
    if (c.clients == 1 || !c.error.empty()) continue;
    for (const Cell& one : cells) {
      if (one.transport != c.transport || one.size != c.size || one.clients != 1 || !one.error.empty()) continue;
      std::printf("  %-4s %5s %3d clients: nvavsd %5.2fx  clamd %5.2fx\n", TransportName(c.transport),
                  SizeName(c.size).c_str(), c.clients, one.a.rate > 0 ? c.a.rate / one.a.rate : 0,
                  one.b.rate > 0 ? c.b.rate / one.b.rate : 0);
    }
  }
  // Local modes against the network path of the same server (unpaired).
  std::printf("\nlocal modes against the network path, objects/s (x of net, same size and clients):\n");
  for (const Cell& c : cells) {
    if (c.transport == Transport::Network || !c.error.empty()) continue;
    for (const Cell& net : cells) {
      if (net.transport != Transport::Network || net.size != c.size || net.clients != c.clients || !net.error.empty())
        continue;
      std::printf("  %-4s %5s %3d clients: nvavsd %5.2fx  clamd %5.2fx\n", TransportName(c.transport),
                  SizeName(c.size).c_str(), c.clients, net.a.rate > 0 ? c.a.rate / net.a.rate : 0,
                  net.b.rate > 0 ? c.b.rate / net.b.rate : 0);
    }
  }
  std::printf("\nload average at the end: %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace velmoran::scanpath

int main(int argc, char** argv) { return velmoran::scanpath::Main(argc, argv); }
