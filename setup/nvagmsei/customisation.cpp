#include "setup/nvagmsei/customisation.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace fs = std::filesystem;
namespace reg = plat::reg;

namespace {

#define CUSTOM_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define CUSTOM_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr size_t kMaxInstallDirBytes = 255;
constexpr const char kCustomisationFiles[][24] = {"nvuninst.custom", "uninst256.bmp", "uninst256large.bmp"};
constexpr const char kDescriptionLine[] = "Description=";
constexpr size_t kMaxRecordBytes = 64 * 1024;
// The agent library's copy this process made (empty when none); plain
// bytes, since the plug-in's unloading may read it after the static objects
// are gone.
char g_nvmaCopy[PATH_MAX] = {};

std::string WithBackslash(std::string path) {
  if (!path.empty() && path.back() != '\\') path += '\\';
  return path;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(plat::MapPath(path).c_str(), &st) == 0;
}

// A directory made through the installer library (recorded for removal)
// unless it is there already; false when it cannot be made.
bool EnsureDirectory(const std::string& path) {
  if (Exists(path)) return true;
  int32_t rc = NVISU_CreateDirectory(path.c_str());
  if (rc != 0) {
    CUSTOM_ERROR("Couldn't create directory %s. NVISU_CreateDirectory return error %i\n", path.c_str(),
                 static_cast<int>(rc));
    return false;
  }
  return true;
}

void AddShortcut(const std::string& group, const std::string& name, const std::string& target,
                 const std::string& arguments, const std::string& workingDirectory) {
  std::string folder = std::string(plat::kCommonProgramsName) + "\\" + group;
  std::string parent = plat::kCommonProgramsName;
  for (size_t i = parent.find('\\', 3); i != std::string::npos; i = parent.find('\\', i + 1))
    EnsureDirectory(parent.substr(0, i));
  if (!EnsureDirectory(parent) || !EnsureDirectory(folder)) return;
  std::string link = folder + "\\" + name + kShortcutExtension;
  if (int32_t rc = NVISU_AddShortCut(link.c_str(), target.c_str(), arguments.c_str(), workingDirectory.c_str(), "", 1))
    CUSTOM_ERROR("NVISU_AddShortCut() Failed: %d (0x%08X)\n", static_cast<int>(rc), static_cast<unsigned>(rc));
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The shortcut record, read and written without following a link.
bool ReadRecord(const fs::path& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && out.size() < kMaxRecordBytes) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

bool WriteRecord(const fs::path& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

}  // namespace

void PrepareNvmaLibrary(const char* setupIni, const char* settingsSection, const char* name, std::string_view folder) {
  if (plat::ini::GetInt(setupIni != nullptr ? setupIni : "", settingsSection != nullptr ? settingsSection : "",
                        name != nullptr ? name : "", 0) != 0) {
    CUSTOM_TRACE("Skip preparing NVMA.\n");
    return;
  }
  reg::Key k;
  LONG rc = reg::Key::Open(reg::Hive::LocalMachine, kManagementAgentKey, k);
  if (rc != ERROR_SUCCESS) {
    CUSTOM_ERROR("Couldn't open the management agent's key: %d\n", static_cast<int>(rc));
    return;
  }
  std::string dir;
  rc = k.GetString("InstallationDirectory", dir);
  if (rc != ERROR_SUCCESS || dir.size() > kMaxInstallDirBytes) {
    CUSTOM_ERROR("Couldn't read InstallationDirectory: %d\n", static_cast<int>(rc));
    return;
  }
  const std::string source = WithBackslash(dir) + kNvmaLibrary;
  const int in = open(plat::MapPath(source).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    CUSTOM_ERROR("Couldn't copy %s: not a regular file (%s)\n", source.c_str(), strerror(in < 0 ? errno : EINVAL));
    if (in >= 0) close(in);
    return;
  }
  const fs::path into = plat::RootDir(folder);
  const int dirFd = open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int out = dirFd < 0 ? -1
                            : openat(dirFd, kNvmaLibrary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                     0644);
  struct stat ost {};
  int error = out < 0 ? errno : 0;
  if (out >= 0 && (fstat(out, &ost) != 0 || !S_ISREG(ost.st_mode))) error = EINVAL;
  if (error == 0) {
    // Remembered before the copy: a half-written copy is removed too.
    snprintf(g_nvmaCopy, sizeof g_nvmaCopy, "%s", (into / kNvmaLibrary).c_str());
    error = plat::CopyDescriptor(in, out);
  }
  if (out >= 0) close(out);
  if (dirFd >= 0) close(dirFd);
  close(in);
  if (error != 0) CUSTOM_ERROR("Couldn't copy %s: %s\n", source.c_str(), strerror(error));
}

void RemoveNvmaLibrary() {
  if (g_nvmaCopy[0] == '\0') return;
  char folder[PATH_MAX];
  snprintf(folder, sizeof folder, "%s", g_nvmaCopy);
  g_nvmaCopy[0] = '\0';
  char* slash = strrchr(folder, '/');
  if (slash == nullptr) return;
  *slash = '\0';
  const int dirFd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  struct stat st {};
  // Only the regular file this process wrote, never a link put in its place.
  if (fstatat(dirFd, kNvmaLibrary, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      unlinkat(dirFd, kNvmaLibrary, 0) != 0)
    CUSTOM_ERROR("Couldn't remove %s/%s: %s\n", folder, kNvmaLibrary, strerror(errno));
  close(dirFd);
}

void WriteUninstallCustomization(const char* commonDir, const char* productSection, const std::string& setupDir) {
  const std::string common = commonDir != nullptr ? commonDir : "";
  CreateRegistryEntry("HKEY_LOCAL_MACHINE",
                      (std::string(kUninstallKey) + "\\" + (productSection != nullptr ? productSection : "")).c_str(),
                      "DisplayIcon", (common + "nvm32.exe").c_str(), 1);
  const std::string target = common + "custom\\setup\\";
  CreateRegistryEntry("HKEY_LOCAL_MACHINE", kCustomizationKey, "eng", (target + kCustomisationFiles[0]).c_str(), 1);
  if (!EnsureDirectory(common + "custom") || !EnsureDirectory(common + "custom\\setup")) return;
  for (const char* file : kCustomisationFiles) {
    std::string from = setupDir + "/setup/" + file;
    std::string to = target + file;
    CUSTOM_TRACE("Copy %s file to %s\n", from.c_str(), to.c_str());
    if (int32_t rc = NVISU_CopyFile(from.c_str(), to.c_str(), 0))
      CUSTOM_ERROR("NVISU_CopyFile() Failed: %d (0x%08X)\n", static_cast<int>(rc), static_cast<unsigned>(rc));
  }
}

void create_shortcuts(const char* setupIni, const char* productSection, const char* productIni,
                      const char* settingsSection) {
  const std::string ini = setupIni != nullptr ? setupIni : "";
  const std::string settings = settingsSection != nullptr ? settingsSection : "";
  if (plat::ini::GetInt(ini, settings, "CreateShortcuts", 1) == 0) {
    CUSTOM_TRACE("Product configured not to create shortcuts\n");
    return;
  }
  const std::string product = plat::MapPath(productIni != nullptr ? productIni : "").string();
  std::string group = plat::ini::GetString(product, productSection != nullptr ? productSection : "",
                                           "ProductProgramGroup");
  if (group.empty()) group = plat::ini::GetString(product, "General", "SuiteName");
  group.resize(std::min(group.size(), kMaxPath - 1));

  std::string readme = plat::ini::GetString(ini, settings, "Readme", kDefaultReadme);
  char full[kMaxPath] = {};
  if (!readme.empty() && make_full_path(full, readme.c_str(), TargetDir(), sizeof full)) {
    std::string name(plat::BaseName(readme));
    std::string media = plat::ini::GetString(ini, kCommonSection, "SetupMediaPath");
    if (!media.empty()) media = WithBackslash(media);
    if (!media.empty() && media.size() + name.size() < kMaxPath) {
      if (int32_t rc = NVISU_CopyFile((media + name).c_str(), full, 0))
        CUSTOM_ERROR("NVISU_CopyFile() Failed: %d (0x%08X)\n", static_cast<int>(rc), static_cast<unsigned>(rc));
    }
    AddShortcut(group, "Readme", full, "", GetDirectoryOfPath(full));
  }

  std::string console = plat::ini::GetString(ini, settings, "ShortcutName", kDefaultWebConsole);
  if (console.empty() || !make_full_path(full, console.c_str(), TargetDir(), sizeof full)) return;
  const std::string dir = GetDirectoryOfPath(full);
  const std::string urlFile = (plat::MapPath(dir) / kWebConsoleUrlFile).string();
  if (!plat::ini::WriteString(urlFile, "InternetShortcut", "IconFile", Quoted(dir + "nvwebuid.exe")))
    CUSTOM_ERROR("Couldn't write %s\n", urlFile.c_str());
  AddShortcut(group, kWebConsoleShortcut, Quoted(full), Quoted(kWebConsoleUrlFile), dir);
  CreateOrModifyShortcut(group.c_str(), kWebConsoleShortcut, kWebConsoleDescription);
}

void CreateOrModifyShortcut(const char* group, const char* name, const char* description) {
  if (group == nullptr || name == nullptr || description == nullptr || group[0] == '\0' || name[0] == '\0') {
    CUSTOM_TRACE("Wrong parameter.\n");
    return;
  }
  std::string folder = plat::kCommonProgramsName;
  if (!Exists(folder)) {
    CUSTOM_TRACE("Could not find common program directory, trying user directory...\n");
    folder = plat::kUserProgramsName;
    if (!Exists(folder)) return;
  }
  const fs::path link = plat::MapPath(folder + "\\" + group + "\\" + name + kShortcutExtension);
  std::string record;
  if (!ReadRecord(link, record)) {
    CUSTOM_ERROR("Couldn't load the shortcut %s\n", link.c_str());
    return;
  }
  std::string updated;
  size_t start = 0;
  while (start < record.size()) {
    size_t end = record.find('\n', start);
    std::string line = record.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind(kDescriptionLine, 0) == 0) line = std::string(kDescriptionLine) + description;
    updated += line + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!WriteRecord(link, updated)) CUSTOM_ERROR("Couldn't save the shortcut %s\n", link.c_str());
}

}  // namespace velmoran::setup
