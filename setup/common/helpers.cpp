#include "setup/common/helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/trace/trace.h"
#include "platform/modules/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "setup/common/protocol.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace reg = plat::reg;

namespace {

char g_szTargetDir[kMaxPath] = {};
char g_szCommonDir[kMaxPath] = {};
constexpr char kProcessRootVariable[] = "VELMORAN_ROOT=";
// What is read of a process's environment (the kernel's limit on it).
constexpr size_t kMaxProcessEnvironmentBytes = 2u * 1024u * 1024u;
char g_szDirectoryOfPath[kMaxPath] = {};

constexpr uint32_t kMsgCopyFailed = 9;

#define SETUP_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define SETUP_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

// Copies `text` into `out` of `size` bytes with a terminator; false when it
// does not fit.
bool CopyTo(const std::string& text, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  size_t n = std::min(text.size(), size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return n == text.size();
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string WithBackslash(std::string path) {
  if (!path.empty() && !IsSeparator(path.back())) path += '\\';
  return path;
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(plat::MapPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HiveOfRoot(const char* root, reg::Hive& hive) {
  if (root == nullptr) return false;
  if (strcasecmp(root, "HKEY_LOCAL_MACHINE") == 0 || strcasecmp(root, "HKLM") == 0)
    hive = reg::Hive::LocalMachine;
  else if (strcasecmp(root, "HKEY_CURRENT_USER") == 0 || strcasecmp(root, "HKCU") == 0)
    hive = reg::Hive::CurrentUser;
  else if (strcasecmp(root, "HKEY_USERS") == 0)
    hive = reg::Hive::Users;
  else if (strcasecmp(root, "HKEY_CLASSES_ROOT") == 0)
    hive = reg::Hive::ClassesRoot;
  else
    return false;
  return true;
}

std::string EntryKey(const char* productName) { return std::string(kUninstallKey) + "\\" + productName; }

// Walks the path's folders from the top down and makes the missing ones;
// with `firstOnly` it stops after the first it made. -1 when one cannot be
// made, else 0; `made` is the first folder it made.
int MakeTree(const char* path, bool firstOnly, std::string& made) {
  std::string p(path != nullptr ? path : "");
  if (p.size() >= kMaxPath) p.resize(kMaxPath - 1);
  p = WithBackslash(p);
  for (size_t i = 1; i < p.size(); ++i) {
    if (!IsSeparator(p[i])) continue;
    std::string dir = p.substr(0, i);
    if (dir.empty() || (dir.size() == 2 && dir[1] == ':') || DirectoryExists(dir)) continue;
    int32_t rc = NVISU_CreateDirectory(dir.c_str());
    if (rc != 0) {
      SETUP_ERROR("Couldn't create directory %s. NVISU_CreateDirectory return error %i\n", dir.c_str(), rc);
      return -1;
    }
    if (made.empty()) made = dir;
    if (firstOnly) break;
  }
  return 0;
}

bool ProcessBaseName(pid_t pid, std::string& name) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  name = std::string(plat::BaseName(target));
  if (name.size() > 261) name.resize(261);
  return true;
}

// Whether a process runs under this machine root: its VELMORAN_ROOT (the
// default root when it has none) names the same folder as ours. A process
// whose environment cannot be read does not count.
bool OfThisMachineRoot(pid_t pid, const std::filesystem::path& ours) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string environment;
  char buffer[8192];
  ssize_t n = 0;
  while (environment.size() < kMaxProcessEnvironmentBytes && (n = read(fd, buffer, sizeof buffer)) > 0)
    environment.append(buffer, static_cast<size_t>(n));
  close(fd);
  if (n < 0) return false;
  std::string root;
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, sizeof kProcessRootVariable - 1, kProcessRootVariable) == 0)
      root = environment.substr(start + sizeof kProcessRootVariable - 1, end - start - (sizeof kProcessRootVariable - 1));
    start = end + 1;
  }
  std::error_code ec;
  const std::filesystem::path theirs = std::filesystem::weakly_canonical(root.empty() ? plat::kDefaultMachineRoot : root, ec);
  return !ec && theirs == ours;
}

// This root's processes.
bool ListProcesses(std::vector<pid_t>& ids) {
  std::error_code ec;
  const std::filesystem::path ours = std::filesystem::weakly_canonical(plat::MachineRoot(), ec);
  if (ec) return false;
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (ids.size() >= kMaxProcessIds) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0 && OfThisMachineRoot(static_cast<pid_t>(pid), ours))
      ids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return true;
}

}  // namespace

int GetSectionName(void* module, const char* setupIni, char* out, size_t size, SectionForm form) {
  std::string full = plat::mod::ModuleFileName(module);
  SETUP_TRACE("Module name is - %s\n", full.c_str());
  std::string shortName(plat::BaseName(full));
  SETUP_TRACE("Short module name is - %s\n", shortName.c_str());
  if (shortName.empty()) return 1;
  if (form == SectionForm::Module) {
    SETUP_TRACE("prodsett ini section name is - %s\n", shortName.c_str());
    return CopyTo(shortName, out, size) ? 0 : 1;
  }
  std::string section = plat::ini::GetString(setupIni != nullptr ? setupIni : "", shortName, "ProductSectionName");
  if (section.empty()) {
    SETUP_ERROR("Couldn't get product ini section name\n");
    return 1;
  }
  SETUP_TRACE("Product ini section name is - %s\n", section.c_str());
  return CopyTo(section, out, size) ? 0 : 1;
}

int GetTargetDir(const char* setupIni, const char* productSection) {
  std::string ini = setupIni != nullptr ? setupIni : "";
  std::string target = plat::ini::GetString(ini, kCommonSection, "DestinationPath");
  if (target.empty()) {
    SETUP_ERROR("Section:[%s], key:[%s] - value is not exist\n", kCommonSection, "DestinationPath");
    return 1;
  }
  target = WithBackslash(target.substr(0, kMaxPath - 1));
  std::string common = target + "Common\\";
  std::string productIni = plat::ini::GetString(ini, kCommonSection, "ProductInformationIni");
  if (productIni.empty()) {
    SETUP_ERROR("Section:[%s], key:[%s] - value is not exist\n", kCommonSection, "ProductInformationIni");
    return 1;
  }
  std::string sub = plat::ini::GetString(plat::MapPath(productIni).string(),
                                         productSection != nullptr ? productSection : "", "TargetDirectory");
  if (sub.empty()) {
    SETUP_ERROR("Section:[%s], key:[%s] - value is not exist\n", productSection, "TargetDirectory");
    return 1;
  }
  target += sub;
  if (target.size() >= kMaxPath) target.resize(kMaxPath - 1);
  target = WithBackslash(target);
  if (target.size() >= kMaxPath || common.size() >= kMaxPath) return 1;
  CopyTo(target, g_szTargetDir, sizeof g_szTargetDir);
  CopyTo(common, g_szCommonDir, sizeof g_szCommonDir);
  return 0;
}

const char* TargetDir() { return g_szTargetDir; }
const char* CommonDir() { return g_szCommonDir; }

int GetRollbackFileName(const char* productIni, const char* productSection, char* out, size_t size) {
  std::string name = plat::ini::GetString(plat::MapPath(productIni != nullptr ? productIni : "").string(),
                                          productSection != nullptr ? productSection : "", "RollbackFileName");
  if (name.empty()) {
    SETUP_ERROR("Inifile: [%s], Section:[%s], key:[%s] - value is not exist\n", productIni, productSection,
                "RollbackFileName");
    return 1;
  }
  if (name.size() > kMaxRollbackName) name.resize(kMaxRollbackName);
  return CopyTo(WithBackslash(g_szTargetDir) + name, out, size) ? 0 : 1;
}

int GetRollbackFileName(const char* productName, char* out, size_t size) {
  reg::Key key;
  if (reg::Key::Open(reg::Hive::LocalMachine, EntryKey(productName), key) != ERROR_SUCCESS) return 1;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue("UninstallString", &type, &data) != ERROR_SUCCESS) return 2;
  std::string command;
  if (reg::DecodeString(type, data.data(), data.size(), command) != ERROR_SUCCESS) return 3;
  size_t start = command.find("-f\"");
  if (start == std::string::npos) return 4;
  start += 3;
  size_t end = command.find('"', start);
  if (end == std::string::npos) return 5;
  std::string iniPath = command.substr(start, end - start);
  size_t slash = iniPath.find_last_of('\\');
  if (slash == std::string::npos) return 6;
  std::string rollback;
  if (key.GetString("RollbackFileName", rollback) != ERROR_SUCCESS) return 2;
  std::string result = iniPath.substr(0, slash + 1) + rollback;
  SETUP_TRACE("rollback file is [%s]\n", result.c_str());
  return CopyTo(result, out, size) ? 0 : 2;
}

int GetDisplayName(const char* productName, char* out, size_t size) {
  reg::Key key;
  std::string name;
  if (reg::Key::Open(reg::Hive::LocalMachine, EntryKey(productName), key) != ERROR_SUCCESS ||
      key.GetString("DisplayName", name) != ERROR_SUCCESS)
    return 0;
  SETUP_TRACE("display name is [%s]\n", name.c_str());
  CopyTo(name, out, size);
  return 1;
}

int RemoveUninstallEntry(const char* productName) {
  std::string path = EntryKey(productName);
  LONG rc = reg::Key::DeleteTree(reg::Hive::LocalMachine, path);
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
    SETUP_TRACE("Key was removed successfull\n");
    return 0;
  }
  SETUP_ERROR("Can't delete key %s\n", path.c_str());
  return 1;
}

const char* GetDirectoryOfPath(const char* path) {
  std::string p(path != nullptr ? path : "");
  size_t slash = p.find_last_of('\\');
  CopyTo(slash == std::string::npos ? std::string() : p.substr(0, slash + 1), g_szDirectoryOfPath,
         sizeof g_szDirectoryOfPath);
  return g_szDirectoryOfPath;
}

bool make_full_path(char* out, const char* source, const char* base, size_t size) {
  if (out == nullptr || source == nullptr || base == nullptr || source[0] == '\0' || size == 0 ||
      strnlen(base, 3) < 3)
    return false;
  std::string root = WithBackslash(std::string(base, strnlen(base, kMaxPath)));
  std::string src(source);
  std::string result;
  size_t dot = src.find(".\\");
  if (dot == 0) {
    result = root + src.substr(2);
  } else if (dot == 1) {
    // "..\x": the parent of the base, unless the base is a drive root.
    if (root.size() >= 2 && root[root.size() - 2] != ':') {
      size_t cut = root.find_last_of('\\', root.size() - 2);
      if (cut != std::string::npos) root.resize(cut + 1);
    }
    result = root + src.substr(3);
  } else {
    result = src;
  }
  CopyTo(result, out, size);
  SETUP_TRACE("Source: %s, Destination: %s\n", source, out);
  return true;
}

void AppendBackslash(char* path, size_t size) {
  if (path == nullptr) return;
  size_t n = strnlen(path, size);
  if (n == 0 || n >= size - 1 || path[n - 1] == '\\') return;
  path[n] = '\\';
  path[n + 1] = '\0';
}

int GetPluginImagePath(const char* fileName, char* out) {
  CopyTo("\"" + std::string(g_szTargetDir) + (fileName != nullptr ? fileName : "") + "\"", out, kMaxPath + 2);
  return 0;
}

bool CopySetupFile(const char* source, const char* destination) {
  SETUP_TRACE("Copy %s file to %s\n", source, destination);
  int32_t rc = NVISU_CopyFile(source, destination, 0);
  if (rc == 0) return true;
  SETUP_ERROR("Couldn't copy file. NVISU_CopyFile() return error %i\n", rc);
  const char* args[] = {source, destination};
  char* text = nullptr;
  if (report_event(kMsgCopyFailed, &text, 2, args))
    SetLastErrorText(text, Allocation::Malloc);
  else
    SetLastErrorText(nullptr, Allocation::Malloc);
  return false;
}

int CopyFileToDir(const char* destinationDir, const char* fileName) {
  std::string from = std::string(g_szTargetDir) + fileName, to = std::string(destinationDir) + fileName;
  SETUP_TRACE("Copy [%s] file to [%s]\n", from.c_str(), to.c_str());
  return NVISU_CopyFile(from.c_str(), to.c_str(), 0);
}

bool CreateDirectoryTree(const char* path) {
  std::string made;
  return MakeTree(path, false, made) == 0;
}

int CreateDirectoryTreeChecked(const char* path, DWORD requiredLow, DWORD requiredHigh) {
  std::string made;
  if (MakeTree(path, true, made) != 0) return -1;
  uint64_t required = (static_cast<uint64_t>(requiredHigh) << 32) | requiredLow;
  struct statvfs vfs {};
  std::string probe = made.empty() ? std::string(path) : made;
  int result;
  if (statvfs(plat::MapPath(probe).c_str(), &vfs) != 0)
    result = -3;
  else
    result = required <= static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize ? 0 : -2;
  if (!made.empty()) rmdir(plat::MapPath(made).c_str());
  return result;
}

int CreateRegistryEntry(const char* root, const char* keyPath, const char* valueName, const char* valueData,
                        int32_t valueKind) {
  auto part = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  SETUP_TRACE("root: '%s' key: '%s' value: '%s' data: '%s'\n", part(root).c_str(), part(keyPath).c_str(),
              part(valueName).c_str(), part(valueData).c_str());
  std::string entry = part(root) + "\\" + part(keyPath) + "\\\\" + part(valueName) + "|" + part(valueData);
  SETUP_TRACE("full entry content:'%s'\n", entry.c_str());
  return NVISU_CreateRegistryEntry(entry.c_str(), valueKind, 1);
}

int RegGetValueNT(const char* root, const char* keyPath, const char* valueName, char* out, DWORD* size) {
  reg::Hive hive;
  reg::Key key;
  if (!HiveOfRoot(root, hive) || reg::Key::Open(hive, keyPath != nullptr ? keyPath : "", key) != ERROR_SUCCESS) {
    SETUP_ERROR("Failed to open registry key %s\n", keyPath);
    return 0;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (size == nullptr || key.QueryValue(valueName != nullptr ? valueName : "", &type, &data) != ERROR_SUCCESS) {
    SETUP_ERROR("Failed to read registry key\n");
    return 0;
  }
  std::string text;
  if (reg::DecodeString(type, data.data(), data.size(), text) == ERROR_SUCCESS)
    data.assign(text.c_str(), text.c_str() + text.size() + 1);
  if (data.size() > *size) {
    SETUP_ERROR("Failed to read registry key\n");
    return 0;
  }
  memcpy(out, data.data(), data.size());
  *size = static_cast<DWORD>(data.size());
  return 1;
}

ProcessSource SystemProcesses() { return ProcessSource{ListProcesses, ProcessBaseName}; }

int SearchProcess(const char* name, const char* libraryDir, const ProcessSource& source) {
  std::string library = libraryDir != nullptr && *libraryDir != '\0' ? WithBackslash(libraryDir) + "PSAPI.DLL"
                                                                       : std::string("PSAPI.DLL");
  SETUP_TRACE("Path to PSAPI.DLL: %s\n", library.c_str());
  if (!source.list || !source.baseName) {
    SETUP_ERROR("Cannot get PSAPI function addresses\n");
    return 0;
  }
  std::vector<pid_t> ids;
  if (!source.list(ids)) {
    SETUP_ERROR("EnumProcesses() return error\n");
    return 0;
  }
  if (ids.size() > kMaxProcessIds) ids.resize(kMaxProcessIds);
  std::string wanted(name != nullptr ? name : "");
  for (pid_t pid : ids) {
    std::string base;
    if (!source.baseName(pid, base)) continue;
    if (base.size() == wanted.size() && strcasecmp(base.c_str(), wanted.c_str()) == 0) {
      SETUP_TRACE("Found process with given name (id = %X)\n", static_cast<unsigned>(pid));
      return 1;
    }
  }
  SETUP_TRACE("Given process is not present in the system\n");
  return 2;
}

}  // namespace velmoran::setup
