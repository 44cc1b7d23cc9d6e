#include "standins/setup-engine/nvisu/nvisu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/open_below.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/services/services.h"
#include "standins/dialogs/dialogs.h"
#include "standins/setup-engine/nvisu/rollback_log.h"

namespace reg = plat::reg;
namespace svc = plat::svc;
namespace sec = plat::sec;
using velmoran::setup_engine::FormatRecord;
using velmoran::setup_engine::ParseRollbackLog;
using velmoran::setup_engine::RollbackLog;

namespace {

constexpr LONG ERROR_CANCELLED = 1223;
constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;
constexpr const char kAgentService[] = "NVMA";

std::recursive_mutex g_mu;
std::string g_lastError;
std::string g_writePath;      // the log being written, empty when logging is off
std::string g_readPath;       // the log opened for removal
RollbackLog g_readLog;
bool g_readOpen = false;

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string path = (plat::WindowsDirectory() / "nvisu.log").string();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
    std::string text = std::string(line) + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
  }
  close(fd);
}

int32_t Fail(LONG code, const std::string& text) {
  g_lastError = text;
  Trace("error %ld: %s", static_cast<long>(code), text.c_str());
  return code == 0 ? 1 : static_cast<int32_t>(code);
}

// Appends a record to the log being written (nothing when logging is off).
void Record(const std::vector<std::string>& fields) {
  if (g_writePath.empty()) return;
  int fd = open(g_writePath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::string line = FormatRecord(fields);
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

std::string Hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool Unhex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

bool HiveOfName(const std::string& name, reg::Hive& hive) {
  struct Known {
    const char* name;
    reg::Hive hive;
  };
  static const Known kNames[] = {{"HKEY_LOCAL_MACHINE", reg::Hive::LocalMachine}, {"HKLM", reg::Hive::LocalMachine},
                                 {"HKEY_CURRENT_USER", reg::Hive::CurrentUser},   {"HKCU", reg::Hive::CurrentUser},
                                 {"HKEY_USERS", reg::Hive::Users},                {"HKU", reg::Hive::Users},
                                 {"HKEY_CLASSES_ROOT", reg::Hive::ClassesRoot},   {"HKCR", reg::Hive::ClassesRoot}};
  for (const auto& k : kNames) {
    if (strcasecmp(k.name, name.c_str()) == 0) {
      hive = k.hive;
      return true;
    }
  }
  return false;
}

// Opens or creates a key, recording each key it makes.
LONG CreateKeyRecorded(reg::Hive hive, const std::string& path, reg::Key& out) {
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      prefix += (prefix.empty() ? "" : "\\") + path.substr(pos, next - pos);
      reg::Key k;
      if (reg::Key::Open(hive, prefix, k) == ERROR_FILE_NOT_FOUND)
        Record({"200", "key", std::to_string(static_cast<int>(hive)), prefix});
    }
    pos = next + 1;
  }
  return reg::Key::Create(hive, path, out);
}

// Sets a value, recording its earlier state.
LONG SetValueRecorded(reg::Hive hive, const std::string& path, const std::string& name, DWORD type,
                      const std::vector<uint8_t>& data) {
  reg::Key key;
  LONG rc = CreateKeyRecorded(hive, path, key);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD oldType = 0;
  std::vector<uint8_t> old;
  std::string before = key.QueryValue(name, &oldType, &old) == ERROR_SUCCESS
                           ? std::to_string(oldType) + ":" + Hex(old)
                           : std::string("-");
  Record({"200", "value", std::to_string(static_cast<int>(hive)), key.Path(), name, before});
  return key.SetValue(name, type, data.data(), data.size());
}

std::vector<uint8_t> Utf16(const std::string& text, bool multi) {
  // Values go through the registry's own encoders.
  if (multi) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t next = text.find(';', pos);
      if (next == std::string::npos) next = text.size();
      if (next > pos) parts.push_back(text.substr(pos, next - pos));
      pos = next + 1;
    }
    return reg::EncodeMultiString(parts);
  }
  std::vector<std::string> one{text};
  std::vector<uint8_t> bytes = reg::EncodeMultiString(one);
  bytes.resize(bytes.size() - 2);  // a single string: drop the list's closing empty string
  return bytes;
}

LONG SetStringRecorded(reg::Hive hive, const std::string& path, const std::string& name, const std::string& value) {
  return SetValueRecorded(hive, path, name, reg::REG_SZ, Utf16(value, false));
}

LONG SetDwordRecorded(reg::Hive hive, const std::string& path, const std::string& name, DWORD value) {
  std::vector<uint8_t> b{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                         static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return SetValueRecorded(hive, path, name, reg::REG_DWORD, b);
}

// The directory descriptor of `path`'s folder and its last name, when the
// path lies below the machine root and no symbolic link stands on the way.
int OpenParentBelowRoot(const std::string& path, std::string& name) {
  std::string root = plat::MachineRoot().lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::filesystem::path p(path);
  if (!p.is_absolute() || p.lexically_normal() != p || path.compare(0, root.size() + 1, root + "/") != 0) {
    errno = EXDEV;
    return -1;
  }
  char real[PATH_MAX];
  if (realpath(root.c_str(), real) == nullptr) return -1;
  std::string rel = path.substr(root.size() + 1);
  size_t slash = rel.rfind('/');
  name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EXDEV;
    return -1;
  }
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (slash == std::string::npos) return open(real, flags);
  return plat::OpenBelow(real, std::string(real) + "/" + rel.substr(0, slash), flags);
}

// Removes a recorded file (or an empty folder) that lies below the root,
// never through a link.
void RemoveBelowRoot(const std::string& path, bool folder) {
  std::string name;
  int dfd = OpenParentBelowRoot(path, name);
  if (dfd < 0) {
    Trace("not removed (outside the machine root or behind a link): %s", path.c_str());
    return;
  }
  struct stat st {};
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    close(dfd);
    return;
  }
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    Trace("not removed (%s): %s", S_ISLNK(st.st_mode) ? "a link" : "another kind of file", path.c_str());
  } else if (unlinkat(dfd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) {
    Trace("not removed (%s): %s", strerror(errno), path.c_str());
  } else {
    // The access list goes with the file, as it does on a file system.
    sec::DeleteAccessList(sec::ObjectKind::File, path);
  }
  close(dfd);
}

LONG CopyRecorded(const std::string& source, const std::string& destination) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return plat::proc::ErrorFromErrno(errno);
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(in);
    return ERROR_ACCESS_DENIED;
  }
  struct stat dst {};
  bool existed = lstat(destination.c_str(), &dst) == 0;
  int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0755);
  if (out < 0) {
    LONG rc = plat::proc::ErrorFromErrno(errno);
    close(in);
    return rc;
  }
  if (!existed) Record({"201", "file", destination});
  int err = plat::CopyDescriptor(in, out);
  close(in);
  close(out);
  return err == 0 ? ERROR_SUCCESS : plat::proc::ErrorFromErrno(err);
}

void UndoRegistry(const std::vector<std::string>& f) {
  if (f.size() < 4) return;
  reg::Hive hive = static_cast<reg::Hive>(std::atoi(f[2].c_str()));
  if (f[1] == "key") {
    reg::Key k;
    if (reg::Key::Open(hive, f[3], k) != ERROR_SUCCESS) return;
    std::string sub;
    if (k.EnumKey(0, sub) == ERROR_NO_MORE_ITEMS && k.EnumValue(0, sub, nullptr, nullptr) == ERROR_NO_MORE_ITEMS)
      reg::Key::DeleteTree(hive, f[3]);
  } else if (f[1] == "value" && f.size() >= 6) {
    reg::Key k;
    if (reg::Key::Open(hive, f[3], k) != ERROR_SUCCESS) return;
    size_t colon = f[5].find(':');
    std::vector<uint8_t> old;
    if (f[5] == "-" || colon == std::string::npos || !Unhex(f[5].substr(colon + 1), old))
      k.DeleteValue(f[4]);
    else
      k.SetValue(f[4], static_cast<DWORD>(std::strtoul(f[5].c_str(), nullptr, 10)), old.data(), old.size());
  }
}

void UndoFiles(const std::vector<std::string>& f) {
  if (f.size() < 3) return;
  if (f[1] == "file") {
    RemoveBelowRoot(f[2], false);
  } else if (f[1] == "dir") {
    RemoveBelowRoot(f[2], true);
  } else if (f[1] == "acl" && f.size() >= 5) {
    size_t colon = f[4].find(':');
    if (f[4] == "-" || colon == std::string::npos) {
      sec::RemoveAccessEntry(sec::ObjectKind::File, f[2], f[3]);
    } else {
      sec::AccessEntry e{f[3], static_cast<DWORD>(std::strtoul(f[4].c_str(), nullptr, 10)),
                         static_cast<DWORD>(std::strtoul(f[4].c_str() + colon + 1, nullptr, 10))};
      sec::SetAccessEntry(sec::ObjectKind::File, f[2], e);
    }
  }
}

int32_t CopyOut(const std::string& text, char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return 1;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return 0;
}

}  // namespace

NVISU_API int32_t NVISU_DelayLoadInitialize() { return 0; }

NVISU_API int32_t NVISU_GetLastErrorMessage(char* buffer, int32_t size) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  return CopyOut(g_lastError.substr(0, NVISU_MAX_ERROR - 1), buffer, std::min(size, NVISU_MAX_ERROR));
}

NVISU_API int32_t NVISU_StartUninstallLogging(const char* rollbackFile, const char* uninstallDll) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string path = plat::MapPath(Text(rollbackFile)).string();
  Trace("StartUninstallLogging %s %s", path.c_str(), Text(uninstallDll).c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(plat::proc::ErrorFromErrno(errno), "Cannot create the rollback file " + path);
  // Only this account's own file is written. A rollback log of an earlier
  // installation of the product goes on at its end, so that the uninstall
  // removes what every run installed; anything else is emptied first.
  struct stat st {};
  bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && fchmod(fd, 0600) == 0;
  bool resumed = false;
  if (ours) {
    const std::string magic = velmoran::setup_engine::FormatRecord({velmoran::setup_engine::kRollbackMagic, "1"});
    std::string head(magic.size(), '\0');
    resumed = pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) && head == magic;
    ours = resumed || ftruncate(fd, 0) == 0;
  }
  close(fd);
  if (!ours) return Fail(ERROR_ACCESS_DENIED, "The rollback file belongs to another account: " + path);
  g_writePath = path;
  if (resumed) return 0;
  Record({velmoran::setup_engine::kRollbackMagic, "1"});
  Record({"uninstdll", Text(uninstallDll)});
  return 0;
}

NVISU_API int32_t NVISU_StopUninstallLogging() {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("StopUninstallLogging");
  g_writePath.clear();
  return 0;
}

NVISU_API int32_t NVISU_OpenRollBackLog(const char* rollbackFile) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string path = plat::MapPath(Text(rollbackFile)).string();
  Trace("OpenRollBackLog %s", path.c_str());
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(plat::proc::ErrorFromErrno(errno), "Cannot open the rollback file " + path);
  struct stat st {};
  // The log decides what is deleted: only this account's own file, which
  // no one else may change, is trusted.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
      static_cast<uint64_t>(st.st_size) > velmoran::setup_engine::kMaxRollbackBytes) {
    close(fd);
    return Fail(ERROR_ACCESS_DENIED, "The rollback file is not trusted (owner, mode or size): " + path);
  }
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= velmoran::setup_engine::kMaxRollbackBytes)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  RollbackLog log = ParseRollbackLog(text);
  if (!log.valid) return Fail(ERROR_INVALID_DATA, "The rollback file is damaged: " + path);
  g_readLog = std::move(log);
  g_readPath = path;
  g_readOpen = true;
  return 0;
}

NVISU_API int32_t NVISU_PerformUnInstall(int32_t kind) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("PerformUnInstall %d", kind);
  if (!g_readOpen) return Fail(ERROR_INVALID_HANDLE, "No rollback file is open");
  const std::string k = std::to_string(kind);
  for (auto it = g_readLog.records.rbegin(); it != g_readLog.records.rend(); ++it) {
    const auto& f = it->fields;
    if (f[0] != k) continue;
    if (kind == NVISU_UNINSTALL_SERVICE && f.size() >= 3 && f[1] == "service") {
      svc::DeleteService(f[2]);
      sec::DeleteAccessList(sec::ObjectKind::Service, f[2]);
    } else if (kind == NVISU_UNINSTALL_REGISTRY) {
      UndoRegistry(f);
    } else if (kind == NVISU_UNINSTALL_FILES) {
      UndoFiles(f);
    }
  }
  return 0;
}

NVISU_API int32_t NVISU_CloseRollBackLog() {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("CloseRollBackLog");
  g_readOpen = false;
  g_readLog = RollbackLog{};
  g_readPath.clear();
  return 0;
}

NVISU_API int32_t NVISU_SetCustomUnInstallString(const char* name, const char* text) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string t = Text(text).substr(0, NVISU_MAX_ERROR);
  Trace("SetCustomUnInstallString %s", Text(name).c_str());
  if (!g_writePath.empty()) {
    Record({"custom", Text(name), t});
    return 0;
  }
  if (!g_readOpen) return Fail(ERROR_INVALID_HANDLE, "No rollback file is open");
  g_readLog.records.push_back({{"custom", Text(name), t}});
  int fd = open(g_readPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::string line = FormatRecord({"custom", Text(name), t});
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
  }
  return 0;
}

NVISU_API int32_t NVISU_GetCustomUnInstallString(const char* name, char* text, int32_t size) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  RollbackLog log = g_readLog;
  if (!g_readOpen && !g_writePath.empty()) {
    std::string all;
    int fd = open(g_writePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      char buf[8192];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0 && all.size() <= velmoran::setup_engine::kMaxRollbackBytes)
        all.append(buf, static_cast<size_t>(n));
      close(fd);
    }
    log = ParseRollbackLog(all);
  }
  const std::string* found = nullptr;
  for (const auto& r : log.records)
    if (r.fields.size() >= 3 && r.fields[0] == "custom" && r.fields[1] == Text(name)) found = &r.fields[2];
  if (found == nullptr) return Fail(ERROR_FILE_NOT_FOUND, "No uninstall string " + Text(name));
  return CopyOut(*found, text, std::min(size, NVISU_MAX_ERROR + 1));
}

NVISU_API int32_t NVISU_InstallService(int32_t, const char* name, const char* displayName, uint32_t serviceType,
                                       uint32_t startType, const char* programPath, const char* loadOrderGroup,
                                       const char* account, const char* password, int32_t) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("InstallService %s \"%s\" type %u start %u path %s account %s password ******", Text(name).c_str(),
        Text(displayName).c_str(), serviceType, startType, Text(programPath).c_str(), Text(account).c_str());
  svc::ServiceConfig c;
  c.serviceType = serviceType;
  c.startType = startType;
  c.binaryPathName = Text(programPath);
  c.loadOrderGroup = Text(loadOrderGroup);
  c.serviceStartName = Text(account);
  c.displayName = Text(displayName);
  LONG rc = svc::CreateService(Text(name), c, Text(password));
  if (rc != ERROR_SUCCESS) return Fail(rc, "Cannot install the service " + Text(name));
  Record({"202", "service", Text(name)});
  return 0;
}

NVISU_API int32_t NVISU_ChangeServiceConfig(int32_t, const char* name, uint32_t startType, uint32_t serviceType,
                                            const char* programPath, const char* account, const char*,
                                            const char* displayName) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("ChangeServiceConfig %s start %u type %u account %s password ******", Text(name).c_str(), startType,
        serviceType, Text(account).c_str());
  svc::ServiceConfig c;
  LONG rc = svc::QueryServiceConfig(Text(name), c);
  if (rc != ERROR_SUCCESS) return Fail(rc, "Cannot read the service " + Text(name));
  if (startType != SERVICE_NO_CHANGE) c.startType = startType;
  if (serviceType != SERVICE_NO_CHANGE) c.serviceType = serviceType;
  if (programPath != nullptr) c.binaryPathName = programPath;
  if (account != nullptr) c.serviceStartName = account;
  if (displayName != nullptr) c.displayName = displayName;
  rc = svc::ChangeServiceConfig(Text(name), c);
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot change the service " + Text(name));
}

NVISU_API int32_t NVISU_ChangeServiceConfig2(int32_t, const char* name, int32_t, const char* description) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("ChangeServiceConfig2 %s", Text(name).c_str());
  if (svc::OpenService(Text(name)) != ERROR_SUCCESS)
    return Fail(ERROR_SERVICE_DOES_NOT_EXIST, "No service " + Text(name));
  // The description lives in the service's own key, which goes with it.
  reg::Key k;
  LONG rc = reg::Key::Open(reg::Hive::LocalMachine, std::string(svc::kServicesKey) + "\\" + Text(name), k);
  if (rc == ERROR_SUCCESS) rc = k.SetString("Description", Text(description));
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot describe the service " + Text(name));
}

NVISU_API int32_t NVISU_IsServiceInstalled(int32_t, const char* name, int32_t* installed) {
  if (installed != nullptr) *installed = svc::OpenService(Text(name)) == ERROR_SUCCESS ? 1 : 0;
  return 0;
}

NVISU_API int32_t NVISU_GetServiceStatus(int32_t, const char* name, int32_t, int32_t* state) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  svc::SERVICE_STATUS s;
  LONG rc = svc::QueryServiceStatus(Text(name), s);
  if (rc != ERROR_SUCCESS) return Fail(rc, "Cannot query the service " + Text(name));
  if (state != nullptr) *state = static_cast<int32_t>(s.currentState);
  return 0;
}

NVISU_API int32_t NVISU_StartService(int32_t, const char* name) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("StartService %s", Text(name).c_str());
  LONG rc = svc::StartService(Text(name));
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot start the service " + Text(name));
}

NVISU_API int32_t NVISU_StopService(int32_t, const char* name) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("StopService %s", Text(name).c_str());
  svc::SERVICE_STATUS s;
  LONG rc = svc::ControlService(Text(name), svc::SERVICE_CONTROL_STOP, s);
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot stop the service " + Text(name));
}

NVISU_API int32_t NVISU_HaveInstallServiceRights(int32_t, int32_t* haveRights) {
  if (haveRights != nullptr) *haveRights = geteuid() == 0 ? 1 : 0;
  return 0;
}

NVISU_API int32_t NVISU_StopNVMA() { return NVISU_StopService(0, kAgentService); }
NVISU_API int32_t NVISU_StartNVMA() { return NVISU_StartService(0, kAgentService); }

NVISU_API int32_t NVISU_CopyFile(const char* source, const char* destination, int32_t) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string from = plat::MapPath(Text(source)).string(), to = plat::MapPath(Text(destination)).string();
  Trace("CopyFile %s %s", from.c_str(), to.c_str());
  LONG rc = CopyRecorded(from, to);
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot copy " + from + " to " + to);
}

NVISU_API int32_t NVISU_CreateDirectory(const char* path) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string p = plat::MapPath(Text(path)).string();
  Trace("CreateDirectory %s", p.c_str());
  if (mkdir(p.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS, "The directory exists: " + p);
    return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : plat::proc::ErrorFromErrno(errno),
                "Cannot create the directory " + p);
  }
  Record({"201", "dir", p});
  return 0;
}

NVISU_API int32_t NVISU_CreateRegistryEntry(const char* entry, int32_t valueKind, int32_t) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string e = Text(entry);
  Trace("CreateRegistryEntry %s kind %d", e.c_str(), valueKind);
  size_t rootEnd = e.find('\\'), keyEnd = e.find("\\\\"), bar = e.find('|', keyEnd == std::string::npos ? 0 : keyEnd);
  reg::Hive hive;
  if (rootEnd == std::string::npos || keyEnd == std::string::npos || bar == std::string::npos || keyEnd < rootEnd ||
      !HiveOfName(e.substr(0, rootEnd), hive))
    return Fail(ERROR_INVALID_PARAMETER, "Not a registry entry: " + e);
  std::string key = keyEnd > rootEnd ? e.substr(rootEnd + 1, keyEnd - rootEnd - 1) : std::string();
  std::string name = e.substr(keyEnd + 2, bar - keyEnd - 2), data = e.substr(bar + 1);
  LONG rc;
  switch (valueKind) {
    case reg::REG_DWORD:
      rc = SetDwordRecorded(hive, key, name, static_cast<DWORD>(std::strtoul(data.c_str(), nullptr, 0)));
      break;
    case reg::REG_EXPAND_SZ:
      rc = SetValueRecorded(hive, key, name, reg::REG_EXPAND_SZ, Utf16(data, false));
      break;
    case reg::REG_MULTI_SZ:
      rc = SetValueRecorded(hive, key, name, reg::REG_MULTI_SZ, Utf16(data, true));
      break;
    default:
      rc = SetStringRecorded(hive, key, name, data);
      break;
  }
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot write the registry entry " + e);
}

NVISU_API int32_t NVISU_SetFileSecurityRid(const char* path, uint32_t rid, int32_t, uint32_t accessMask,
                                           uint32_t inheritFlags, int32_t) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string p = plat::MapPath(Text(path)).string();
  std::string sid = sec::WellKnownSid(rid);
  Trace("SetFileSecurityRid %s %s mask 0x%X", p.c_str(), sid.c_str(), accessMask);
  std::vector<sec::AccessEntry> list;
  sec::GetAccessList(sec::ObjectKind::File, p, list);
  std::string before = "-";
  for (const auto& a : list)
    if (a.sid == sid) before = std::to_string(a.mask) + ":" + std::to_string(a.flags);
  Record({"201", "acl", p, sid, before});
  LONG rc = sec::SetAccessEntry(sec::ObjectKind::File, p, sec::AccessEntry{sid, accessMask, inheritFlags});
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot set the access list of " + p);
}

NVISU_API int32_t NVISU_AddShortCut(const char* linkPath, const char* target, const char* arguments,
                                    const char* workingDirectory, const char* description, int32_t) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string p = plat::MapPath(Text(linkPath)).string();
  Trace("AddShortCut %s -> %s", p.c_str(), Text(target).c_str());
  struct stat st {};
  bool existed = lstat(p.c_str(), &st) == 0;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(plat::proc::ErrorFromErrno(errno), "Cannot create the shortcut " + p);
  if (!existed) Record({"201", "file", p});
  std::string text = "Target=" + Text(target) + "\nArguments=" + Text(arguments) + "\nWorkingDirectory=" +
                     Text(workingDirectory) + "\nDescription=" + Text(description) + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  close(fd);
  return n == static_cast<ssize_t>(text.size()) ? 0 : Fail(ERROR_CANTWRITE, "Cannot write the shortcut " + p);
}

NVISU_API int32_t NVISU_InstallDefaultPolicyFile(const char* policyFile, const char* commonDirectory) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string from = plat::MapPath(Text(policyFile)).string();
  std::string to = (plat::MapPath(Text(commonDirectory)) / std::string(plat::BaseName(Text(policyFile)))).string();
  Trace("InstallDefaultPolicyFile %s %s", from.c_str(), to.c_str());
  LONG rc = CopyRecorded(from, to);
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot install the policy file " + from);
}

NVISU_API int32_t NVISU_SetProductVersion(const char* version, const char* productRegKey) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("SetProductVersion %s %s", Text(version).c_str(), Text(productRegKey).c_str());
  LONG rc = SetStringRecorded(reg::Hive::LocalMachine, "SOFTWARE\\" + Text(productRegKey), "CurrentVersion",
                              Text(version));
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot register the product version");
}

NVISU_API int32_t NVISU_RegisterNvmaPlugInEx(const char* pluginsKey, uint32_t type, uint32_t flags, uint32_t start,
                                             const char* displayName, const char* moduleOid, const char* moduleName,
                                             const char* libraryName, uint32_t version, uint32_t startWait,
                                             uint32_t stopWait) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("RegisterNvmaPlugInEx %s %s", Text(pluginsKey).c_str(), Text(moduleOid).c_str());
  if (Text(moduleOid).empty() || Text(moduleOid).find('\\') != std::string::npos)
    return Fail(ERROR_INVALID_PARAMETER, "Not a module OID: " + Text(moduleOid));
  std::string key = Text(pluginsKey) + "\\" + Text(moduleOid);
  reg::Hive h = reg::Hive::LocalMachine;
  LONG rc = SetStringRecorded(h, key, "DisplayName", Text(displayName));
  if (rc == ERROR_SUCCESS) rc = SetStringRecorded(h, key, "ModuleName", Text(moduleName));
  if (rc == ERROR_SUCCESS) rc = SetStringRecorded(h, key, "LibraryName", Text(libraryName));
  if (rc == ERROR_SUCCESS) rc = SetDwordRecorded(h, key, "Type", type);
  if (rc == ERROR_SUCCESS) rc = SetDwordRecorded(h, key, "Flags", flags);
  if (rc == ERROR_SUCCESS) rc = SetDwordRecorded(h, key, "Start", start);
  if (rc == ERROR_SUCCESS) rc = SetDwordRecorded(h, key, "Version", version);
  if (rc == ERROR_SUCCESS) rc = SetDwordRecorded(h, key, "StartWait", startWait);
  if (rc == ERROR_SUCCESS) rc = SetDwordRecorded(h, key, "StopWait", stopWait);
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot register the agent plug-in " + Text(moduleOid));
}

NVISU_API int32_t NVISU_RegisterNvmPlugIn(const char* registryKey, const char* pluginPath) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  Trace("RegisterNvmPlugIn %s %s", Text(registryKey).c_str(), Text(pluginPath).c_str());
  LONG rc = SetStringRecorded(reg::Hive::LocalMachine, Text(registryKey), "PlugInPath", Text(pluginPath));
  return rc == ERROR_SUCCESS ? 0 : Fail(rc, "Cannot register the console plug-in");
}

NVISU_API int32_t NVISU_ShowProgressDialog(void*, const char* title, const char* text) {
  dlg::ShowProgressWindow(Text(title), Text(text));
  return 0;
}

NVISU_API int32_t NVISU_HideProgressDialog() {
  dlg::HideProgressWindow();
  return 0;
}

NVISU_API int32_t NVISU_DlgSelectSharedFolder(void*, char* path, int32_t size) {
  std::lock_guard<std::recursive_mutex> l(g_mu);
  std::string folder = dlg::PickFolder("Select a shared folder");
  if (folder.empty()) return Fail(ERROR_CANCELLED, "No folder was selected");
  if (static_cast<int32_t>(folder.size()) >= size) return Fail(ERROR_INSUFFICIENT_BUFFER, "The folder name is too long");
  return CopyOut(folder, path, size);
}
