// The registration exports of a hook library, for tests and the run command:
// each call appends "<file name> <register|unregister>" to the file named by
// VELMORAN_HOOK_MODULE_LOG and returns VELMORAN_HOOK_MODULE_RESULT
// (hexadecimal, 0 when unset).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Call(const char* what) {
  Dl_info info{};
  const char* name = "?";
  if (dladdr(reinterpret_cast<void*>(&Call), &info) != 0 && info.dli_fname != nullptr) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    name = slash != nullptr ? slash + 1 : info.dli_fname;
  }
  if (const char* log = std::getenv("VELMORAN_HOOK_MODULE_LOG")) {
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s %s\n", name, what);
      std::fclose(f);
    }
  }
  const char* result = std::getenv("VELMORAN_HOOK_MODULE_RESULT");
  return result != nullptr ? static_cast<int>(std::strtoul(result, nullptr, 16)) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DllRegisterServer();
extern "C" __attribute__((visibility("default"))) int DllUnregisterServer();
extern "C" __attribute__((visibility("default"))) int DllRegisterServer() { return Call("register"); }
extern "C" __attribute__((visibility("default"))) int DllUnregisterServer() { return Call("unregister"); }
