// libvltsetup.so: the quarantine set-up plug-in's exports (plugin.h,
// install.h and uninstall.h do the work). Only these names are exported.
// The uninstaller's entry points carry no "@12": an ELF symbol name cannot
// hold it (the linker reads it as a symbol version); the set-up engine
// finds them under both names.
#include <cstdint>

#include "setup/vltsetup/install.h"
#include "setup/vltsetup/plugin.h"
#include "setup/vltsetup/uninstall.h"

#define VLTSETUP_EXPORT extern "C" __attribute__((visibility("default")))

namespace vs = velmoran::vltsetup;

VLTSETUP_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size);
VLTSETUP_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size);
VLTSETUP_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window);
VLTSETUP_EXPORT int32_t PlugInShowWizard(int32_t ignored, void* window, int32_t direction);
VLTSETUP_EXPORT int32_t PlugInRemoveConflicts(const char* setupIni);
VLTSETUP_EXPORT int32_t PlugInInitialize();
VLTSETUP_EXPORT int32_t PlugInPreInstall();
VLTSETUP_EXPORT int32_t PlugInInstall(const char* setupIni);
VLTSETUP_EXPORT int32_t PlugInPostInstall();
VLTSETUP_EXPORT int32_t PlugInPostInstallRestart(const char* setupIni);
VLTSETUP_EXPORT int32_t PlugInPreUnInstall(void* window, const char* rollbackFile);
VLTSETUP_EXPORT int32_t PlugInUnInstall(void* window, const char* rollbackFile);
VLTSETUP_EXPORT int32_t PlugInPostUnInstall(void* window, const char* rollbackFile);
VLTSETUP_EXPORT int32_t UninstInitialize(void* window, int32_t, int32_t) __asm__("_UninstInitialize");
VLTSETUP_EXPORT int32_t UninstUnInitialize(void* window, int32_t, int32_t) __asm__("_UninstUnInitialize");

VLTSETUP_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size) { return vs::IniFileSection(buffer, size); }
VLTSETUP_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size) { return vs::GetLastError(buffer, size); }
VLTSETUP_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window) {
  return vs::VerifyConflicts(silent, setupIni, window);
}
VLTSETUP_EXPORT int32_t PlugInShowWizard(int32_t, void* window, int32_t direction) {
  return vs::ShowWizard(window, direction);
}
VLTSETUP_EXPORT int32_t PlugInRemoveConflicts(const char*) { return vs::RemoveConflicts(); }
VLTSETUP_EXPORT int32_t PlugInInitialize() { return vs::TraceOnly("PlugInInitialize"); }
VLTSETUP_EXPORT int32_t PlugInPreInstall() { return vs::TraceOnly("PlugInPreInstall"); }
VLTSETUP_EXPORT int32_t PlugInInstall(const char*) { return vs::Install(); }
VLTSETUP_EXPORT int32_t PlugInPostInstall() { return vs::PostInstall(); }
VLTSETUP_EXPORT int32_t PlugInPostInstallRestart(const char*) { return vs::PostInstallRestart(); }
VLTSETUP_EXPORT int32_t PlugInPreUnInstall(void* window, const char* rollbackFile) {
  return vs::PreUnInstall(window, rollbackFile);
}
VLTSETUP_EXPORT int32_t PlugInUnInstall(void* window, const char* rollbackFile) {
  return vs::UnInstall(window, rollbackFile);
}
VLTSETUP_EXPORT int32_t PlugInPostUnInstall(void* window, const char* rollbackFile) {
  return vs::PostUnInstall(window, rollbackFile);
}
VLTSETUP_EXPORT int32_t UninstInitialize(void* window, int32_t, int32_t) { return vs::UninstInitialize(window); }
VLTSETUP_EXPORT int32_t UninstUnInitialize(void* window, int32_t, int32_t) { return vs::UninstUnInitialize(window); }
