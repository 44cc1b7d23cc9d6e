// The manager side of the service stand-in: service records created,
// changed and read, services started with their dependencies, controls sent
// to a running service, its status read.
#include "platform/services/services.h"
#include "platform/services/services_records.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
#include "platform/security/security.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace plat::svc {

namespace {

using namespace detail;
using plat::reg::Hive;
using plat::reg::Key;

// How long a control waits for the service's answer (as the Windows manager
// does), and how long StartService waits for each dependency to run.
constexpr uint32_t kControlTimeoutMs = 30000;
constexpr uint32_t kDependencyTimeoutMs = 30000;
constexpr int kMaxDependencyDepth = 16;

std::string LastComponent(const std::string& path) {
  size_t pos = path.rfind('\\');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

LONG StartOne(std::string_view name, const std::vector<std::string>& args, int depth);

// Starts the registered dependencies of a service and waits for each to run.
LONG StartDependencies(const ServiceConfig& c, int depth) {
  for (const auto& dep : c.dependencies) {
    if (dep.empty() || dep[0] == '+') continue;  // load-order groups do not exist here
    if (IsBuiltinRunningService(dep)) continue;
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
  DWORD logonFails = 0;
  if (k.GetDword(kLogonFailsValue, logonFails) == ERROR_SUCCESS && logonFails != 0) return ERROR_SERVICE_LOGON_FAILED;
  if (EffectiveStatus(name).status.currentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
  rc = StartDependencies(c, depth);
  if (rc != ERROR_SUCCESS) return rc;

  std::vector<std::string> argv = plat::proc::SplitCommandLine(plat::ExpandEnvironmentStrings(c.binaryPathName));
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

}  // namespace

LONG OpenSCManager() {
  Key root;
  return Key::Open(Hive::LocalMachine, "", root) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG OpenService(std::string_view name) {
  Key k;
  return OpenRecord(name, k);
}

LONG CreateService(std::string_view name, const ServiceConfig& config, std::string_view password) {
  LONG rc = CheckName(name);
  if (rc != ERROR_SUCCESS) return rc;
  Key k;
  if (Key::Open(Hive::LocalMachine, RecordPath(name), k) == ERROR_SUCCESS) return ERROR_SERVICE_EXISTS;
  rc = Key::Create(Hive::LocalMachine, RecordPath(name), k);
  if (rc != ERROR_SUCCESS) return rc;
  rc = WriteConfig(k, config);
  if (rc == ERROR_SUCCESS && !password.empty()) rc = plat::sec::SetServicePassword(name, password);
  return rc;
}

LONG ChangeServiceConfig(std::string_view name, const ServiceConfig& config) {
  Key k;
  LONG rc = OpenRecord(name, k);
  return rc != ERROR_SUCCESS ? rc : WriteConfig(k, config);
}

LONG InstallOwnService(std::string_view name, std::string_view program, std::string_view displayName) {
  ServiceConfig config;
  config.startType = SERVICE_AUTO_START;
  config.binaryPathName = "\"" + plat::ExecutableDir() + std::string(program) + "\"";
  config.displayName = std::string(displayName);
  LONG rc = CreateService(name, config);
  if (rc == ERROR_SERVICE_EXISTS) rc = ChangeServiceConfig(name, config);
  return rc;
}

LONG DeleteService(std::string_view name) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc != ERROR_SUCCESS) return rc;
  rc = Key::DeleteTree(Hive::LocalMachine, RecordPath(name));
  if (rc == ERROR_SUCCESS) (void)plat::sec::SetServicePassword(LastComponent(k.Path()), {});
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

LONG QueryServiceConfig(std::string_view name, ServiceConfig& config) {
  Key k;
  LONG rc = OpenRecord(name, k);
  return rc != ERROR_SUCCESS ? rc : ReadConfig(k, config);
}

bool IsBuiltinRunningService(std::string_view name) {
  const std::string_view builtin = kBuiltinRunningService;
  return name.size() == builtin.size() &&
         std::equal(name.begin(), name.end(), builtin.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

LONG QueryServiceStatusEx(std::string_view name, ServiceStatusProcess& status) {
  Key k;
  LONG rc = OpenRecord(name, k);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST && IsBuiltinRunningService(name)) {
    status = ServiceStatusProcess{};
    status.status.currentState = SERVICE_RUNNING;
    return ERROR_SUCCESS;
  }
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

}  // namespace plat::svc
