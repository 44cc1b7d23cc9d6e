#include "quarantine-manager/tools/library_locator.h"

#include <cstring>

#include "platform/modules/delay_load.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"

namespace vlt {

namespace {

bool IsPlainFileName(const char* name) {
  return name != nullptr && *name != '\0' && std::strpbrk(name, "/\\") == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// An absolute path on this machine: a POSIX one as it is, a Windows drive
// path mapped below the machine root; anything else is refused.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) return plat::MapPath(path).string();
  return std::string();
}

plat::mod::HMODULE Locate(const char* library) { return LoadDelayLoadedLibrary(library, 0); }

}  // namespace

std::string GetDelayLoadPath(const char* libraryName, uint32_t) {
  if (libraryName == nullptr) return std::string();
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kDelayLoadingKey, key) != ERROR_SUCCESS) return std::string();
  std::string path;
  if (key.GetString(libraryName, path) != ERROR_SUCCESS || plat::Utf8ToUtf16(path).size() > kMaxDelayLoadPathChars)
    return std::string();
  return path;
}

plat::mod::HMODULE LoadDelayLoadedLibrary(const char* libraryName, uint32_t registryView) {
  if (!IsPlainFileName(libraryName)) return nullptr;
  const std::string self = plat::mod::ModuleFileName(nullptr);
  const size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    if (plat::mod::HMODULE h = plat::mod::LoadLibraryPath(self.substr(0, slash + 1) + libraryName)) return h;
  }
  const std::string path = AbsolutePath(GetDelayLoadPath(libraryName, registryView));
  return path.empty() ? nullptr : plat::mod::LoadLibraryPath(path);
}

void InstallDelayLoadLocator() { plat::mod::SetDelayLoadLoader(&Locate); }

}  // namespace vlt
