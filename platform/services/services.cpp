#include "platform/services/services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/bytes.h"
#include "platform/paths.h"
#include "platform/process/clock_slices.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::svc {

namespace {

using plat::reg::Hive;
using plat::reg::Key;

constexpr size_t kMaxServiceNameChars = 256;
constexpr size_t kMaxStatusFileBytes = 4096;
// Longest file name stem below run/services (leaves room for the extension).
constexpr size_t kMaxFileNameBytes = 200;
// How long a control waits for the service's answer (as the Windows manager
// does), and how long StartService waits for each dependency to run.
constexpr uint32_t kControlTimeoutMs = 30000;
constexpr uint32_t kDependencyTimeoutMs = 30000;
constexpr int kMaxDependencyDepth = 16;
// How long the dispatcher waits for a connected sender's request.
constexpr DWORD kRequestReadMs = 5000;
constexpr int kPollSliceMs = 20;
constexpr size_t kRequestBytes = 8;
constexpr size_t kReplyBytes = 4 + 7 * 4;

LONG CheckName(std::string_view name) {
  if (name.empty() || name.size() > 4 * kMaxServiceNameChars || plat::Utf8ToUtf16(name).size() > kMaxServiceNameChars)
    return ERROR_INVALID_NAME;
  if (name.find_first_of("\\/") != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

std::string RecordPath(std::string_view name) { return std::string(kServicesKey) + "\\" + std::string(name); }

std::filesystem::path RunDir() { return plat::RootDir("run/services"); }
std::filesystem::path StatusPath(std::string_view name) { return RunDir() / (ServiceFileName(name) + ".status"); }
std::filesystem::path LockPath(std::string_view name) { return RunDir() / (ServiceFileName(name) + ".lock"); }
std::filesystem::path SocketPath(std::string_view name) { return RunDir() / (ServiceFileName(name) + ".sock"); }

// The per-service lock that orders status writes between the starter and the
// service process.
class StatusLock {
 public:
  explicit StatusLock(std::string_view name) {
    m_fd = open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
      while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StatusLock() {
    if (m_fd >= 0) close(m_fd);
  }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;
  bool ok() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

bool WriteStatusFile(std::string_view name, const ServiceStatusProcess& s, uint64_t startTime) {
  auto path = StatusPath(name);
  auto tmp = path;
  tmp += ".tmp" + std::to_string(getpid());
  std::string text = FormatStatusText(s, startTime);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool ReadStatusFile(std::string_view name, ServiceStatusProcess& s, uint64_t& startTime) {
  std::ifstream in(StatusPath(name), std::ios::binary);
  if (!in) return false;
  std::string text(kMaxStatusFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return ParseStatusText(text, s, startTime);
}

// The status as published, with a dead publisher read as stopped.
ServiceStatusProcess EffectiveStatus(std::string_view name) {
  ServiceStatusProcess s;
  uint64_t startTime = 0;
  if (!ReadStatusFile(name, s, startTime)) {
    s = ServiceStatusProcess{};
    s.status.win32ExitCode = ERROR_SERVICE_NEVER_STARTED;
    return s;
  }
  if (s.status.currentState == SERVICE_STOPPED) {
    s.processId = 0;
    return s;
  }
  const pid_t pid = static_cast<pid_t>(s.processId);
  const bool alive = plat::proc::IsPidAlive(pid) &&
                     (startTime == 0 || plat::proc::ProcessStartTime(pid) == startTime);
  if (!alive) {
    s = ServiceStatusProcess{};
    s.status.win32ExitCode = ERROR_PROCESS_ABORTED;
  }
  return s;
}

std::string ExpandEnvironment(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t open = s.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    std::string var(s.substr(open + 1, close - open - 1));
    const char* v = var.empty() ? nullptr : std::getenv(var.c_str());
    if (v != nullptr) {
      out += v;
      i = close + 1;
    } else {
      out.append(s.substr(open, close - open));
      i = close;  // the closing '%' may open the next name
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

void EncodeStatus(uint8_t* p, const SERVICE_STATUS& s) {
  const DWORD f[7] = {s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode,
                      s.serviceSpecificExitCode, s.checkPoint, s.waitHint};
  for (int i = 0; i < 7; ++i) plat::StoreU32le(p + 4 * i, f[i]);
}

SERVICE_STATUS DecodeStatus(const uint8_t* p) {
  plat::ByteReader r(p, 28);
  SERVICE_STATUS s;
  s.serviceType = r.u32le();
  s.currentState = r.u32le();
  s.controlsAccepted = r.u32le();
  s.win32ExitCode = r.u32le();
  s.serviceSpecificExitCode = r.u32le();
  s.checkPoint = r.u32le();
  s.waitHint = r.u32le();
  return s;
}

LONG ReadConfig(const Key& k, ServiceConfig& c) {
  c = ServiceConfig{};
  DWORD v = 0;
  if (k.GetDword("Type", v) == ERROR_SUCCESS) c.serviceType = v;
  if (k.GetDword("Start", v) == ERROR_SUCCESS) c.startType = v;
  if (k.GetDword("ErrorControl", v) == ERROR_SUCCESS) c.errorControl = v;
  (void)k.GetString("ImagePath", c.binaryPathName);
  (void)k.GetString("Group", c.loadOrderGroup);
  (void)k.GetMultiString("DependOnService", c.dependencies);
  (void)k.GetString("ObjectName", c.serviceStartName);
  (void)k.GetString("DisplayName", c.displayName);
  return ERROR_SUCCESS;
}

LONG WriteConfig(const Key& k, const ServiceConfig& c) {
  LONG rc = ERROR_SUCCESS;
  auto keep = [&rc](LONG r) {
    if (rc == ERROR_SUCCESS) rc = r;
  };
  keep(k.SetDword("Type", c.serviceType));
  keep(k.SetDword("Start", c.startType));
  keep(k.SetDword("ErrorControl", c.errorControl));
  keep(k.SetString("ImagePath", c.binaryPathName, true));
  if (!c.loadOrderGroup.empty()) keep(k.SetString("Group", c.loadOrderGroup));
  if (!c.dependencies.empty()) {
    keep(k.SetMultiString("DependOnService", c.dependencies));
  } else if (k.DeleteValue("DependOnService") == plat::reg::ERROR_KEY_DELETED) {
    keep(plat::reg::ERROR_KEY_DELETED);
  }
  keep(k.SetString("ObjectName", c.serviceStartName.empty() ? std::string("LocalSystem") : c.serviceStartName));
  if (!c.displayName.empty()) keep(k.SetString("DisplayName", c.displayName));
  return rc;
}

LONG OpenRecord(std::string_view name, Key& k) {
  LONG rc = CheckName(name);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Key::Open(Hive::LocalMachine, RecordPath(name), k);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  return rc;
}

std::string LastComponent(const std::string& path) {
  size_t pos = path.rfind('\\');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

LONG StartOne(std::string_view name, const std::vector<std::string>& args, int depth);

// Starts the registered dependencies of a service and waits for each to run.
LONG StartDependencies(const ServiceConfig& c, int depth) {
  for (const auto& dep : c.dependencies) {
    if (dep.empty() || dep[0] == '+') continue;  // load-order groups do not exist here
    Key k;
    if (OpenRecord(dep, k) != ERROR_SUCCESS) continue;  // not a service of this machine
    if (depth >= kMaxDependencyDepth) return ERROR_SERVICE_DEPENDENCY_FAIL;
    LONG rc = StartOne(dep, {}, depth + 1);
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    plat::proc::ClockSlices wait(kDependencyTimeoutMs);
    for (;;) {
      DWORD state = EffectiveStatus(dep).status.currentState;
      if (state == SERVICE_RUNNING) break;
      if (state == SERVICE_STOPPED || wait.Expired()) return ERROR_SERVICE_DEPENDENCY_FAIL;
      wait.Sleep(kPollSliceMs);
    }
  }
  return ERROR_SUCCESS;
}

LONG StartOne(std::string_view name, const std::vector<std::string>& args, int depth) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc != ERROR_SUCCESS) return rc;
  ServiceConfig c;
  ReadConfig(k, c);
  if (c.startType == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  if (EffectiveStatus(name).status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  rc = StartDependencies(c, depth);
  if (rc != ERROR_SUCCESS) return rc;

  std::vector<std::string> argv = plat::proc::SplitCommandLine(ExpandEnvironment(c.binaryPathName));
  if (argv.empty() || argv[0].empty()) return ERROR_FILE_NOT_FOUND;
  // A Windows-style program path names a file below the machine root.
  if (argv[0].find('\\') != std::string::npos || (argv[0].size() >= 2 && argv[0][1] == ':'))
    argv[0] = plat::MapPath(argv[0]).string();

  const std::string canonical = LastComponent(k.Path());
  plat::proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.detached = true;
  o.setEnv[kServiceNameEnv] = canonical;
  o.setEnv["VELMORAN_ROOT"] = plat::MachineRoot().string();
  o.setEnv[kServiceArgCountEnv] = std::to_string(args.size());
  for (size_t i = 0; i < args.size(); ++i) o.setEnv["VELMORAN_SERVICE_ARG" + std::to_string(i + 1)] = args[i];

  StatusLock lock(name);
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  // Checked again under the lock: another starter may have won the race.
  if (EffectiveStatus(name).status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  plat::proc::Process p;
  rc = plat::proc::Process::Spawn(o, p);
  if (rc != ERROR_SUCCESS) return rc;
  ServiceStatusProcess s;
  s.status.serviceType = c.serviceType;
  s.status.currentState = SERVICE_START_PENDING;
  s.status.waitHint = 2000;
  s.processId = static_cast<DWORD>(p.Pid());
  WriteStatusFile(name, s, plat::proc::ProcessStartTime(p.Pid()));
  p.Detach();
  return ERROR_SUCCESS;
}

// ---- the service side ----

struct Dispatcher {
  std::mutex mu;
  bool running = false;
  std::string name;
  HandlerFunctionEx handler;
  void* context = nullptr;
  bool handlerSet = false;
  SERVICE_STATUS status;
  bool stoppedReported = false;
  int wakeFd = -1;
};

Dispatcher& TheDispatcher() {
  static Dispatcher* d = new Dispatcher();  // lives as long as the process; its threads may outlive main
  return *d;
}

SERVICE_STATUS_HANDLE HandleValue() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&TheDispatcher()); }

// One control request on an accepted connection.
void ServeConnection(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != geteuid() && cred.uid != 0)) return;
  uint8_t req[kRequestBytes];
  {
    plat::proc::ClockSlices wait(kRequestReadMs);
    if (!plat::proc::TransferAll(fd, req, sizeof req, true, wait)) return;
  }
  const DWORD control = plat::LoadU32le(req);
  const DWORD eventType = plat::LoadU32le(req + 4);

  Dispatcher& d = TheDispatcher();
  HandlerFunctionEx handler;
  void* context = nullptr;
  DWORD result = ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    const DWORD state = d.status.currentState;
    const DWORD accepted = d.status.controlsAccepted;
    const bool pending = state == SERVICE_STOPPED || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    if (!d.handlerSet) {
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
      result = ERROR_SUCCESS;
    } else if (pending) {
      result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    } else if ((control == SERVICE_CONTROL_STOP && (accepted & SERVICE_ACCEPT_STOP) == 0) ||
               (control == SERVICE_CONTROL_SHUTDOWN && (accepted & SERVICE_ACCEPT_SHUTDOWN) == 0) ||
               ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
                (accepted & SERVICE_ACCEPT_PAUSE_CONTINUE) == 0) ||
               (control > SERVICE_CONTROL_SHUTDOWN && control < SERVICE_USER_CONTROL_FIRST) ||
               control > SERVICE_USER_CONTROL_LAST || control == 0) {
      result = ERROR_INVALID_SERVICE_CONTROL;
    }
    handler = d.handler;
    context = d.context;
  }
  if (result == ERROR_SUCCESS && handler) result = handler(control, eventType, context);
  uint8_t reply[kReplyBytes];
  plat::StoreU32le(reply, result);
  {
    std::lock_guard<std::mutex> lock(d.mu);
    EncodeStatus(reply + 4, d.status);
  }
  plat::proc::ClockSlices wait(kRequestReadMs);
  plat::proc::TransferAll(fd, reply, sizeof reply, false, wait);
}

}  // namespace

// ---- helpers ----

std::string ServiceFileName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : plat::AsciiLower(name)) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (!out.empty() && out[0] == '.') out.replace(0, 1, "%2E");  // never a hidden or ".." name
  // File names are bounded: a long name keeps its start and gets a hash of
  // the whole (FNV-1a) to stay unique.
  if (out.size() > kMaxFileNameBytes) {
    uint64_t h = 1469598103934665603ull;
    for (char ch : plat::AsciiLower(name)) {
      h ^= static_cast<unsigned char>(ch);
      h *= 1099511628211ull;
    }
    out.resize(kMaxFileNameBytes - 17);
    while (!out.empty() && (out.back() == '%' || (out.size() >= 2 && out[out.size() - 2] == '%'))) out.pop_back();
    out += '~';
    for (int i = 15; i >= 0; --i) out += kHex[(h >> (4 * i)) & 0xF];
  }
  return out;
}

std::string FormatStatusText(const ServiceStatusProcess& s, uint64_t startTime) {
  std::ostringstream o;
  o << "pid=" << s.processId << "\nstart=" << startTime << "\ntype=" << s.status.serviceType
    << "\nstate=" << s.status.currentState << "\naccepted=" << s.status.controlsAccepted
    << "\nwin32=" << s.status.win32ExitCode << "\nspecific=" << s.status.serviceSpecificExitCode
    << "\ncheckpoint=" << s.status.checkPoint << "\nwaithint=" << s.status.waitHint << "\n";
  return o.str();
}

bool ParseStatusText(std::string_view text, ServiceStatusProcess& out, uint64_t& startTime) {
  if (text.size() > kMaxStatusFileBytes) return false;
  ServiceStatusProcess s;
  uint64_t start = 0;
  bool havePid = false, haveState = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq + 1 >= line.size() || line.size() - eq - 1 > 20) return false;
    std::string_view key = line.substr(0, eq);
    uint64_t v = 0;
    for (char c : line.substr(eq + 1)) {
      if (c < '0' || c > '9') return false;
      uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
      if (next < v) return false;
      v = next;
    }
    if (key == "start") {
      start = v;
      continue;
    }
    if (v > 0xFFFFFFFFu) return false;
    DWORD d = static_cast<DWORD>(v);
    if (key == "pid") {
      s.processId = d;
      havePid = true;
    } else if (key == "state") {
      s.status.currentState = d;
      haveState = true;
    } else if (key == "type") {
      s.status.serviceType = d;
    } else if (key == "accepted") {
      s.status.controlsAccepted = d;
    } else if (key == "win32") {
      s.status.win32ExitCode = d;
    } else if (key == "specific") {
      s.status.serviceSpecificExitCode = d;
    } else if (key == "checkpoint") {
      s.status.checkPoint = d;
    } else if (key == "waithint") {
      s.status.waitHint = d;
    }
  }
  if (!havePid || !haveState || s.status.currentState < SERVICE_STOPPED || s.status.currentState > SERVICE_PAUSED ||
      s.processId > 0x3FFFFFFFu)
    return false;
  out = s;
  startTime = start;
  return true;
}

// ---- the manager side ----

LONG OpenSCManager() {
  Key root;
  return Key::Open(Hive::LocalMachine, "", root) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG OpenService(std::string_view name) {
  Key k;
  return OpenRecord(name, k);
}

LONG CreateService(std::string_view name, const ServiceConfig& config, std::string_view password) {
  (void)password;  // not kept: see the header
  LONG rc = CheckName(name);
  if (rc != ERROR_SUCCESS) return rc;
  Key k;
  if (Key::Open(Hive::LocalMachine, RecordPath(name), k) == ERROR_SUCCESS) return ERROR_SERVICE_EXISTS;
  rc = Key::Create(Hive::LocalMachine, RecordPath(name), k);
  if (rc != ERROR_SUCCESS) return rc;
  return WriteConfig(k, config);
}

LONG ChangeServiceConfig(std::string_view name, const ServiceConfig& config) {
  Key k;
  LONG rc = OpenRecord(name, k);
  return rc != ERROR_SUCCESS ? rc : WriteConfig(k, config);
}

LONG DeleteService(std::string_view name) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Key::DeleteTree(Hive::LocalMachine, RecordPath(name));
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

LONG QueryServiceConfig(std::string_view name, ServiceConfig& config) {
  Key k;
  LONG rc = OpenRecord(name, k);
  return rc != ERROR_SUCCESS ? rc : ReadConfig(k, config);
}

LONG QueryServiceStatusEx(std::string_view name, ServiceStatusProcess& status) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc != ERROR_SUCCESS) return rc;
  status = EffectiveStatus(name);
  return ERROR_SUCCESS;
}

LONG QueryServiceStatus(std::string_view name, SERVICE_STATUS& status) {
  ServiceStatusProcess s;
  LONG rc = QueryServiceStatusEx(name, s);
  if (rc == ERROR_SUCCESS) status = s.status;
  return rc;
}

LONG StartService(std::string_view name, const std::vector<std::string>& args) { return StartOne(name, args, 0); }

LONG ControlService(std::string_view name, DWORD control, SERVICE_STATUS& status) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc != ERROR_SUCCESS) return rc;
  ServiceStatusProcess now = EffectiveStatus(name);
  status = now.status;
  if (now.status.currentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  const bool pending = now.status.currentState == SERVICE_START_PENDING ||
                       now.status.currentState == SERVICE_STOP_PENDING;

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  sockaddr_un addr;
  int dirFd = -1;
  bool connected = plat::MakeUnixAddress(SocketPath(name), addr, dirFd) &&
                   connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirFd >= 0) close(dirFd);
  if (!connected) {
    close(fd);
    return pending ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  uint8_t req[kRequestBytes];
  plat::StoreU32le(req, control);
  plat::StoreU32le(req + 4, 0);
  uint8_t reply[kReplyBytes];
  plat::proc::ClockSlices wait(kControlTimeoutMs);
  bool ok = plat::proc::TransferAll(fd, req, sizeof req, false, wait) &&
            plat::proc::TransferAll(fd, reply, sizeof reply, true, wait);
  close(fd);
  if (!ok) {
    // The service ended while handling the control, or never answered.
    ServiceStatusProcess after = EffectiveStatus(name);
    status = after.status;
    return after.status.currentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  status = DecodeStatus(reply + 4);
  return static_cast<LONG>(plat::LoadU32le(reply));
}

LONG EnumDependentServices(std::string_view name, DWORD stateFilter, std::vector<EnumServiceStatus>& out) {
  out.clear();
  Key self;
  LONG rc = OpenRecord(name, self);
  if (rc != ERROR_SUCCESS) return rc;
  Key all;
  if (Key::Open(Hive::LocalMachine, kServicesKey, all) != ERROR_SUCCESS) return ERROR_SUCCESS;
  struct Entry {
    std::string name;
    std::vector<std::string> deps;
  };
  std::vector<Entry> entries;
  std::string sub;
  for (DWORD i = 0; all.EnumKey(i, sub) == ERROR_SUCCESS; ++i) {
    Key k;
    if (all.OpenSubKey(sub, k) != ERROR_SUCCESS) continue;
    Entry e{sub, {}};
    (void)k.GetMultiString("DependOnService", e.deps);
    entries.push_back(std::move(e));
  }
  // Breadth first from the service: every service that names one already
  // found is a dependent.
  std::vector<std::string> queue{LastComponent(self.Path())};
  std::set<std::string> seen{plat::AsciiLower(queue[0])};
  for (size_t q = 0; q < queue.size(); ++q) {
    for (const auto& e : entries) {
      if (seen.count(plat::AsciiLower(e.name)) != 0) continue;
      for (const auto& d : e.deps) {
        if (plat::IEquals(d, queue[q])) {
          seen.insert(plat::AsciiLower(e.name));
          queue.push_back(e.name);
          break;
        }
      }
    }
  }
  for (size_t q = 1; q < queue.size(); ++q) {
    EnumServiceStatus s;
    s.serviceName = queue[q];
    ServiceConfig c;
    if (QueryServiceConfig(queue[q], c) == ERROR_SUCCESS) s.displayName = c.displayName;
    s.status = EffectiveStatus(queue[q]).status;
    const bool active = s.status.currentState != SERVICE_STOPPED;
    if ((active && (stateFilter & SERVICE_ACTIVE) != 0) || (!active && (stateFilter & SERVICE_INACTIVE) != 0))
      out.push_back(std::move(s));
  }
  return ERROR_SUCCESS;
}

// ---- the service side ----

LONG StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table) {
  const char* envName = std::getenv(kServiceNameEnv);
  if (envName == nullptr || *envName == '\0' || CheckName(envName) != ERROR_SUCCESS)
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  const std::string name(envName);
  const SERVICE_TABLE_ENTRY* entry = nullptr;
  for (const auto& e : table) {
    if (plat::IEquals(e.serviceName, name)) entry = &e;
  }
  if (entry == nullptr && table.size() == 1) entry = &table[0];  // an own-process service answers to its name
  if (entry == nullptr || !entry->serviceProc) return ERROR_SERVICE_NOT_IN_EXE;

  // Only the process that StartService made is the service: a child that
  // inherited the variable from a service process is not.
  {
    StatusLock fileLock(name);
    ServiceStatusProcess published;
    uint64_t startTime = 0;
    if (!fileLock.ok() || !ReadStatusFile(name, published, startTime) ||
        published.status.currentState != SERVICE_START_PENDING ||
        published.processId != static_cast<DWORD>(getpid()))
      return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }

  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.running) return ERROR_SERVICE_ALREADY_RUNNING;
  }

  const auto sockPath = SocketPath(name);
  int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  sockaddr_un addr;
  int dirFd = -1;
  unlink(sockPath.c_str());
  bool bound = plat::MakeUnixAddress(sockPath, addr, dirFd) &&
               bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirFd >= 0) close(dirFd);
  if (!bound || listen(listenFd, 16) != 0) {
    close(listenFd);
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  chmod(sockPath.c_str(), 0660);
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    close(listenFd);
    unlink(sockPath.c_str());
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.running = true;
    d.name = name;
    d.handler = nullptr;
    d.context = nullptr;
    d.handlerSet = false;
    d.status = SERVICE_STATUS{};
    d.status.currentState = SERVICE_START_PENDING;
    d.stoppedReported = false;
    d.wakeFd = wakeFd;
  }

  // The start arguments: the service name, then what StartService passed.
  std::vector<std::string> args{name};
  if (const char* n = std::getenv(kServiceArgCountEnv)) {
    long count = std::strtol(n, nullptr, 10);
    for (long i = 1; i <= count && i <= 1024; ++i) {
      const char* a = std::getenv(("VELMORAN_SERVICE_ARG" + std::to_string(i)).c_str());
      args.emplace_back(a != nullptr ? a : "");
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::atomic<bool> mainDone{false};
  ServiceMainFunction proc = entry->serviceProc;
  std::thread mainThread([&] {
    proc(static_cast<DWORD>(args.size()), argv.data());
    mainDone = true;
    uint64_t one = 1;
    ssize_t w = write(wakeFd, &one, sizeof one);
    (void)w;
  });

  for (;;) {
    {
      std::lock_guard<std::mutex> lock(d.mu);
      if (d.stoppedReported) break;
    }
    if (mainDone) break;
    pollfd pfds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc = poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((pfds[1].revents & POLLIN) != 0) {
      uint64_t v = 0;
      ssize_t r = read(wakeFd, &v, sizeof v);
      (void)r;
    }
    if ((pfds[0].revents & POLLIN) != 0) {
      int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ServeConnection(c);
        close(c);
      }
    }
  }
  close(listenFd);
  unlink(sockPath.c_str());
  mainThread.join();

  bool reportStopped = false;
  SERVICE_STATUS last;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    reportStopped = !d.stoppedReported;
    last = d.status;
  }
  if (reportStopped) {
    last.currentState = SERVICE_STOPPED;
    last.controlsAccepted = 0;
    last.checkPoint = 0;
    last.waitHint = 0;
    SetServiceStatus(HandleValue(), last);
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.running = false;
    d.handler = nullptr;
    d.handlerSet = false;
    d.wakeFd = -1;
  }
  close(wakeFd);
  return ERROR_SUCCESS;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view name, HandlerFunctionEx handler, void* context) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.running || !plat::IEquals(name, d.name) || !handler) return 0;
  d.handler = std::move(handler);
  d.context = context;
  d.handlerSet = true;
  return HandleValue();
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(std::string_view name, HandlerFunction handler) {
  if (!handler) return 0;
  return RegisterServiceCtrlHandlerEx(
      name,
      [h = std::move(handler)](DWORD control, DWORD, void*) -> DWORD {
        h(control);
        return ERROR_SUCCESS;
      },
      nullptr);
}

LONG SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
  if (handle != HandleValue()) return ERROR_INVALID_HANDLE;
  if (status.currentState < SERVICE_STOPPED || status.currentState > SERVICE_PAUSED) return ERROR_INVALID_DATA;
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.running) return ERROR_INVALID_HANDLE;
  d.status = status;
  ServiceStatusProcess s;
  s.status = status;
  s.processId = static_cast<DWORD>(getpid());
  bool written = false;
  {
    StatusLock fileLock(d.name);
    written = fileLock.ok() && WriteStatusFile(d.name, s, plat::proc::ProcessStartTime(getpid()));
  }
  if (status.currentState == SERVICE_STOPPED) {
    d.stoppedReported = true;
    uint64_t one = 1;
    ssize_t w = write(d.wakeFd, &one, sizeof one);
    (void)w;
  }
  return written ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

}  // namespace plat::svc
