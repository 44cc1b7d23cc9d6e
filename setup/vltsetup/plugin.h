#pragma once
// The quarantine set-up plug-in's exports as functions (libvltsetup.so
// forwards to them): the section name, the last error, PlugInVerifyConflicts
// (the set-up INI contract, the settings and the language) and
// PlugInShowWizard (the wizard, or in silent mode only the provider); the
// install and removal exports are install.h's and uninstall.h's.
//
// The plug-in's own strings (ids of the last error) are set once by
// PlugInVerifyConflicts; the language module "VLTSETUP" holds the texts the
// pages and checks show (its catalogue is vltsetup.eng.txt beside this
// folder's sources, installed as <root>/install/lang/vltsetup.eng.txt).
// Process-wide state (settings.h); the engine calls one export at a time.
#include <cstdint>

#include "setup/vltsetup/database.h"

namespace velmoran::vltsetup {

constexpr const char kLanguageModuleName[] = "VLTSETUP";
constexpr const char kDefaultSectionName[] = "VLTSETUP.DLL";
constexpr const char kLanguageFailure[] = "Failed initializing localization support";

// The plug-in's own string ids (set as the last error by the exports).
constexpr uint32_t kMsgNoTargetDir = 1;
constexpr uint32_t kMsgNoProductIni = 2;
constexpr uint32_t kMsgNoPluginDll = 3;
constexpr uint32_t kMsgNoRollbackFile = 4;
constexpr uint32_t kMsgNoProductRegKey = 5;
constexpr uint32_t kMsgNoProductVersion = 6;
constexpr uint32_t kMsgVersionNotRegistered = 7;
constexpr uint32_t kMsgNoSectionName = 8;
constexpr uint32_t kMsgServiceNotInstalled = 12;
constexpr uint32_t kMsgAgentPluginNotRegistered = 13;
constexpr uint32_t kMsgRollbackNotOpened = 15;
constexpr uint32_t kMsgRollbackNotClosed = 16;
constexpr uint32_t kMsgEntryNotRemoved = 17;
constexpr uint32_t kMsgNoServiceRights = 18;
// The language module's at install, the own table's at removal.
constexpr uint32_t kMsgServiceNotStopped = 19;
constexpr uint32_t kMsgFilesNotRemoved = 20;
constexpr uint32_t kMsgRegistryNotRemoved = 21;
constexpr uint32_t kMsgServicesNotRemoved = 22;
// The service cannot be registered or its parameters written: the id the
// database steps report too.
constexpr uint32_t kMsgServiceNotRegistered = kMsgDatabaseNotCreated;
constexpr uint32_t kMsgNoMediaPath = 30;

// Makes the plug-in's own strings the last-error texts (PlugInVerifyConflicts
// does it first).
void UseOwnStrings();
int32_t IniFileSection(char* buffer, int32_t size);
int32_t GetLastError(char* buffer, int32_t size);
int32_t VerifyConflicts(int32_t silent, const char* setupIni, void* window);
int32_t ShowWizard(void* window, int32_t direction);
// PlugInInitialize and PlugInPreInstall: a trace line.
int32_t TraceOnly(const char* exportName);

}  // namespace velmoran::vltsetup
