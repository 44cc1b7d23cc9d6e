#include "platform/modules/module.h"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <system_error>

namespace plat::mod {

namespace {
thread_local std::string t_lastError;

void KeepError() {
  const char* e = dlerror();
  t_lastError = e != nullptr ? e : "";
}
}  // namespace

HMODULE LoadLibraryPath(const std::string& path) {
  if (path.empty()) {
    t_lastError = "empty library path";
    return nullptr;
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) KeepError();
  return h;
}

bool FreeLibrary(HMODULE module) {
  if (module == nullptr) return false;
  if (dlclose(module) != 0) {
    KeepError();
    return false;
  }
  return true;
}

void* GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  dlerror();
  void* p = dlsym(module, name);
  if (p == nullptr) KeepError();
  return p;
}

std::string LastLoadError() { return t_lastError; }

std::string ModuleFileName(HMODULE module) {
  if (module != nullptr) {
    struct link_map* lm = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr && lm->l_name != nullptr &&
        lm->l_name[0] != '\0') {
      return lm->l_name;
    }
    // The main program's link map has an empty name.
    if (lm == nullptr) return std::string();
  }
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ModuleDirectory(HMODULE module) {
  const std::string path = ModuleFileName(module);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

HMODULE ModuleOfAddress(const void* address) {
  Dl_info info{};
  struct link_map* lm = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 ||
      lm == nullptr) {
    return nullptr;
  }
  // A link map entry is what dlopen hands out as the handle.
  return lm;
}

bool IsLibraryLoaded(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

bool FreeLoadedLibrary(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  void* h = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  // One close for the reference just taken, one for the reference dropped.
  dlclose(h);
  return dlclose(h) == 0;
}

}  // namespace plat::mod
