// exchreg: the installer's registration of a virus-scanning library with the
// Information Store: loads the library by absolute path and calls its
// DllRegisterServer (or, with -u, DllUnregisterServer), resolved by name.
//   exchreg [-u] /path/to/libnvavsapi.so
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/unknown.h"

int main(int argc, char** argv) {
  bool unregister = argc == 3 && std::strcmp(argv[1], "-u") == 0;
  if (!(argc == 2 || unregister)) {
    std::fprintf(stderr, "usage: exchreg [-u] /path/to/library.so\n");
    return 2;
  }
  const std::string path = argv[argc - 1];
  if (path.empty() || path[0] != '/') {
    std::fprintf(stderr, "exchreg: the library is loaded by absolute path only\n");
    return 2;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "exchreg: cannot load %s: %s\n", path.c_str(), ::dlerror());
    return 1;
  }
  const char* name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto entry = reinterpret_cast<plat::com::PFN_DllRegisterServer>(::dlsym(handle, name));
  if (entry == nullptr) {
    std::fprintf(stderr, "exchreg: %s has no %s\n", path.c_str(), name);
    return 1;
  }
  // The library stays loaded until the process ends: its own unload-time
  // clean-up runs then.
  HRESULT hr = entry();
  if (FAILED(hr) || hr != S_OK) {
    std::fprintf(stderr, "exchreg: %s failed: 0x%08X\n", name, static_cast<unsigned>(hr));
    return 1;
  }
  std::printf("%s succeeded\n", name);
  return 0;
}
