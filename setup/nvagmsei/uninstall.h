#pragma once
// The agent set-up's uninstall exports: the gate (rights, cluster
// resources, the console and the event viewer closed, the protection
// service stopped), the replay of the rollback file around the management
// agent, and the clean-up (uninstall entry, rollback file, the product's
// folders in the file-level anti-virus product's exclusion tables).
//
// - The language library (NVAGMSEI.<language>) is loaded in place from the
//   rollback file's folder, which belongs to the uninstaller; it is never
//   copied into a shared temporary folder first.
// - Exclusions match a folder exactly or followed by a path separator; the
//   tables are the management agent's policy, so they are cleaned once the
//   agent that PlugInPostUnInstall stopped runs again.
// - The management agent is the program kAgentProcessName among this
//   machine root's processes.
// - Messages are shown in boxes (no quiet mode at uninstall).
// Uninstaller's thread only.
#include <cstdint>
#include <string>

#include "standins/agent/nvpmapi.h"

namespace velmoran::setup {

constexpr const char kUninstallEntryName[] = "Norvane Velmoran Agent 2007";
constexpr const char kConsoleProcess[] = "nvmselui.exe";
constexpr const char kEventViewerProcess[] = "eventvwr.exe";
constexpr const char kProcessLibrary[] = "PSAPI.DLL";
constexpr const char kNvavKey[] = "SOFTWARE\\Quillet\\Norvane\\Anti-Virus";
constexpr const char kStoppingServiceText[] = "Stopping Norvane Velmoran Daemon service...";
constexpr const char kRemovingTransportAgentText[] = "Removing the Norvane Transport Agent...";
constexpr const char kTransportAgentUnregisterFailed[] = "Cannot Unregister the Transport Agent.";
constexpr uint32_t kStopSettleMs = 2000;
constexpr int kExclusionAttempts = 3;

constexpr uint32_t kMsgNoRights = 34;
constexpr uint32_t kMsgEventViewerRunning = 36;
constexpr uint32_t kMsgRollbackClose = 38;
constexpr uint32_t kMsgRollbackRegistry = 39;
constexpr uint32_t kMsgRollbackFiles = 40;
constexpr uint32_t kMsgRollbackServices = 41;
constexpr uint32_t kMsgEntryNotRemoved = 42;
constexpr uint32_t kMsgConsoleRunning = 70;
constexpr uint32_t kMsgUninstallCancelled = 71;
constexpr uint32_t kMsgConsoleSearch = 13502;
constexpr uint32_t kMsgEventViewerSearch = 13503;

// The language library's handle (0 when none loaded) and its file.
uint32_t LoadResources(const char* rollbackFile);
const std::string& LoadedLanguageFile();

int32_t PreUnInstall(void* window, const char* rollbackFile);
int32_t UnInstall(void* window, const char* rollbackFile);
int32_t PostUnInstall(void* window, const char* rollbackFile);

// Removes the first row of `tableOid` whose `column` names `directory` or a
// folder below it.
void cleanNVAVexclusionList(ZovConnection connection, const char* directory, const char* tableOid, uint32_t column);

}  // namespace velmoran::setup
