// libvltsetup.so: the quarantine set-up plug-in's exports (plugin.h does
// the work). Only these names are exported.
#include <cstdint>

#include "setup/vltsetup/plugin.h"

#define VLTSETUP_EXPORT extern "C" __attribute__((visibility("default")))

namespace vs = velmoran::vltsetup;

VLTSETUP_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size);
VLTSETUP_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size);
VLTSETUP_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window);
VLTSETUP_EXPORT int32_t PlugInShowWizard(int32_t ignored, void* window, int32_t direction);
VLTSETUP_EXPORT int32_t PlugInInitialize();
VLTSETUP_EXPORT int32_t PlugInPreInstall();

VLTSETUP_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size) { return vs::IniFileSection(buffer, size); }
VLTSETUP_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size) { return vs::GetLastError(buffer, size); }
VLTSETUP_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window) {
  return vs::VerifyConflicts(silent, setupIni, window);
}
VLTSETUP_EXPORT int32_t PlugInShowWizard(int32_t, void* window, int32_t direction) {
  return vs::ShowWizard(window, direction);
}
VLTSETUP_EXPORT int32_t PlugInInitialize() { return vs::TraceOnly("PlugInInitialize"); }
VLTSETUP_EXPORT int32_t PlugInPreInstall() { return vs::TraceOnly("PlugInPreInstall"); }
