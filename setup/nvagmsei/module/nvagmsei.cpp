// libnvagmsei.so: the protection service's set-up plug-in. The engine loads
// it once for the installation and calls its exports one at a time; the
// work lies in the setup_nvagmsei library, this file only exports it and
// starts the plug-in's trace (always on) when it is loaded.
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_setup.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/customisation.h"
#include "setup/nvagmsei/install_exports.h"
#include "setup/nvagmsei/uninstall.h"

#define NVAGMSEI_EXPORT extern "C" __attribute__((visibility("default")))

namespace su = velmoran::setup;

namespace {

constexpr char kLogFile[] = "nvagmsei.log";

__attribute__((constructor)) void Attach() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Attach), &info) != 0) su::State().module = dlopen(info.dli_fname, RTLD_NOLOAD | RTLD_LAZY);
  if (su::State().module != nullptr) dlclose(su::State().module);  // the handle only names the module
  g_debugOutput.store(true);
  DebugSetLogFile((plat::WindowsDirectory() / kLogFile).c_str(), "a");
  NVTRACE(su::kTraceModule, TRACE_INFO, 1, "DllMain()\n");
}

// The language support is left to the process's end: the engine unloads
// the plug-in only when it exits, after the language library's own state.
// A copy of the agent's library an installation cut short left is removed.
__attribute__((destructor)) void Detach() {
  NVTRACE(su::kTraceModule, TRACE_INFO, 1, "DllMain() detach\n");
  su::RemoveNvmaLibrary();
}

}  // namespace

// Declared first: the exports have no header of their own.
NVAGMSEI_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size);
NVAGMSEI_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size);
NVAGMSEI_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window);
NVAGMSEI_EXPORT int32_t PlugInShowWizard(int32_t, void* window, int32_t direction);
NVAGMSEI_EXPORT int32_t PlugInInitialize();
NVAGMSEI_EXPORT int32_t PlugInRemoveConflicts(const char* setupIni);
NVAGMSEI_EXPORT int32_t PlugInPreInstall();
NVAGMSEI_EXPORT int32_t PlugInInstall(const char* setupIni);
NVAGMSEI_EXPORT int32_t PlugInPostInstall();
NVAGMSEI_EXPORT int32_t PlugInPostInstallRestart(const char* setupIni);
NVAGMSEI_EXPORT int32_t PlugInPreUnInstall(void* window, const char* rollbackFile);
NVAGMSEI_EXPORT int32_t PlugInUnInstall(void* window, const char* rollbackFile);
NVAGMSEI_EXPORT int32_t PlugInPostUnInstall(void* window, const char* rollbackFile);

NVAGMSEI_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size) {
  su::PlugInIniFileSectionImpl(buffer, size);
  return su::NVWSSAPI_OK;
}

NVAGMSEI_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) {
    const char* text = su::LastErrorText();
    memset(buffer, 0, static_cast<size_t>(size));
    memcpy(buffer, text, std::min(strlen(text), static_cast<size_t>(size)));
  }
  return su::NVWSSAPI_OK;
}

NVAGMSEI_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window) {
  return su::VerifyConflicts(silent, setupIni, window);
}

NVAGMSEI_EXPORT int32_t PlugInShowWizard(int32_t, void* window, int32_t direction) {
  return su::ShowWizard(window, direction);
}

NVAGMSEI_EXPORT int32_t PlugInInitialize() { return su::Initialize(); }

NVAGMSEI_EXPORT int32_t PlugInRemoveConflicts(const char* setupIni) { return su::RemoveConflicts(setupIni); }

NVAGMSEI_EXPORT int32_t PlugInPreInstall() {
  NVTRACE(su::kTraceModule, TRACE_INFO, 1, "PlugInPreInstall()\n");
  return su::NVWSSAPI_OK;
}

NVAGMSEI_EXPORT int32_t PlugInInstall(const char* setupIni) { return su::Install(setupIni); }

NVAGMSEI_EXPORT int32_t PlugInPostInstall() { return su::PostInstall(); }

// The last install export: the agent library's copy is not needed after it.
NVAGMSEI_EXPORT int32_t PlugInPostInstallRestart(const char* setupIni) {
  const int32_t result = su::PostInstallRestart(setupIni);
  su::RemoveNvmaLibrary();
  return result;
}

NVAGMSEI_EXPORT int32_t PlugInPreUnInstall(void* window, const char* rollbackFile) {
  return su::PreUnInstall(window, rollbackFile);
}

NVAGMSEI_EXPORT int32_t PlugInUnInstall(void* window, const char* rollbackFile) {
  return su::UnInstall(window, rollbackFile);
}

NVAGMSEI_EXPORT int32_t PlugInPostUnInstall(void* window, const char* rollbackFile) {
  return su::PostUnInstall(window, rollbackFile);
}
