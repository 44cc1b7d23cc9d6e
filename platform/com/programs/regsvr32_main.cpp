// regsvr32: registers or unregisters an in-process server library in the
// registry of the machine root named by VELMORAN_ROOT.
//   regsvr32 [/u] [/s] <library>
// The library is loaded by its absolute path under the rules of activation
// (inproc.h); then DllRegisterServer, or DllUnregisterServer with /u, is
// called. One line says which call succeeded or what failed (nothing with
// /s). Exit status: 0 success, 1 bad arguments, 3 the library was refused or
// cannot be loaded, 4 it lacks the export, 5 the call failed.
#include <strings.h>

#include <cstdio>
#include <string>

#include "platform/com/inproc.h"

namespace {

constexpr int kExitArguments = 1;
constexpr int kExitLoad = 3;
constexpr int kExitEntry = 4;
constexpr int kExitCall = 5;

struct Options {
  bool unregister = false;
  bool silent = false;
  std::string library;
};

bool ParseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcasecmp(arg, "/u") == 0) {
      options.unregister = true;
    } else if (strcasecmp(arg, "/s") == 0) {
      options.silent = true;
    } else if (options.library.empty() && arg[0] != '\0') {
      options.library = arg;
    } else {
      return false;
    }
  }
  return !options.library.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArguments(argc, argv, options)) {
    std::fprintf(stderr, "usage: regsvr32 [/u] [/s] <absolute path of the library>\n");
    return kExitArguments;
  }
  const auto say = [&](FILE* stream, const std::string& line) {
    if (!options.silent) std::fprintf(stream, "regsvr32: %s\n", line.c_str());
  };
  const auto hex = [](HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return std::string(text);
  };

  plat::mod::HMODULE module = nullptr;
  std::string why;
  HRESULT hr = plat::com::LoadInprocServer(options.library, module, &why);
  if (FAILED(hr)) {
    say(stderr, "cannot load " + options.library + ": " + why + " (" + hex(hr) + ")");
    return kExitLoad;
  }
  const char* entry = options.unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<plat::com::PFN_DllRegisterServer>(plat::mod::GetProcAddress(module, entry));
  if (call == nullptr) {
    say(stderr, options.library + " has no " + entry + " export");
    return kExitEntry;
  }
  hr = call();
  if (FAILED(hr)) {
    say(stderr, std::string(entry) + " in " + options.library + " failed: " + hex(hr));
    return kExitCall;
  }
  say(stdout, std::string(entry) + " in " + options.library + " succeeded");
  return 0;
}
