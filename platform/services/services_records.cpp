// The records of the service stand-in: service records in the registry,
// status files, and the control messages' layout.
#include "platform/services/services_records.h"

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
#include "platform/name_hash.h"
#include "platform/timers/clock.h"

namespace plat::svc {

using plat::reg::Hive;
using plat::reg::Key;

namespace {

constexpr size_t kMaxServiceNameChars = 256;
constexpr size_t kMaxStatusFileBytes = 4096;
// Longest file name stem below run/services (leaves room for the extension).
constexpr size_t kMaxFileNameBytes = 200;

}  // namespace

namespace detail {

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

StatusLock::StatusLock(std::string_view name) {
  m_fd = open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_fd >= 0) {
    while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StatusLock::~StatusLock() {
  if (m_fd >= 0) close(m_fd);
}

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

}  // namespace detail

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
    const uint64_t h = plat::NameHash(plat::AsciiLower(name));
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

}  // namespace plat::svc
