#pragma once
// For engine modules: declares every entry point of emx.h with the type of
// its PFN_ typedef and exports it, so a module whose definition differs from
// the interface does not compile. A module defines only the entry points it
// offers, each as `EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_Initialize)(void)`.
// A module that exports the "_" names defines EMX_EXPORT_NAME(name) as _##name
// before including this header.
#include <type_traits>

#include "standins/scanfw/emx.h"

#ifndef EMX_EXPORT_NAME
#define EMX_EXPORT_NAME(name) name
#endif
#define EMX_EXPORT extern "C" __attribute__((visibility("default")))
#define EMX_DECLARE_EXPORT(name) EMX_EXPORT std::remove_pointer_t<PFN_##name> EMX_EXPORT_NAME(name)

EMX_DECLARE_EXPORT(EMX_GetModuleInformation);
EMX_DECLARE_EXPORT(EMX_Initialize);
EMX_DECLARE_EXPORT(EMX_Uninitialize);
EMX_DECLARE_EXPORT(EMX_ScanFile);
EMX_DECLARE_EXPORT(EMX_ScanFileEx);
EMX_DECLARE_EXPORT(EMX_ReportScanningStatus);
EMX_DECLARE_EXPORT(EMX_CustomSettings);
EMX_DECLARE_EXPORT(EMX_ValidateDatabases);
EMX_DECLARE_EXPORT(EMX_ReloadDatabases);
EMX_DECLARE_EXPORT(EMX_AutoReloadOff);
EMX_DECLARE_EXPORT(EMX_AutoReloadOn);
EMX_DECLARE_EXPORT(NVE_CheckFileInWhiteList);
EMX_DECLARE_EXPORT(EMX_SetScratchDirectory);
EMX_DECLARE_EXPORT(EMX_GetCapabilities);

#undef EMX_DECLARE_EXPORT
