#pragma once
// The installer support library of the set-up engine (libnvisu.so): the
// NVISU_* calls the set-up plug-ins make to install services, registry
// entries, files and rights, record them in a rollback log and remove them
// again from it, plus the engine's dialogs (progress window, shared-folder
// picker).
//
// - Every call answers 0 on success and another value (a system error code)
//   on failure; NVISU_GetLastErrorMessage then gives a text of at most
//   NVISU_MAX_ERROR - 1 characters. A machine argument is always 0.
// - Windows-style paths are mapped below the machine root
//   (plat::MapPath); registry entries and services live in the root's
//   registry, rights in its security sandbox (platform/security).
// - Starting the log on an existing rollback log (an earlier run's) appends
//   to it; any other file is emptied first.
// - Between NVISU_StartUninstallLogging and NVISU_StopUninstallLogging every
//   service, registry key and value, folder, file and access entry that a
//   call makes is appended to the rollback log (rollback_log.h). At removal
//   NVISU_OpenRollBackLog reads the log, which must be a regular file of
//   this account that no one else may write; NVISU_PerformUnInstall(kind)
//   undoes the items of one kind, newest first, and removes no path outside
//   the machine root or reached through a symbolic link; a removed file or
//   folder loses its access list too.
// - Each call traces one line to "nvisu.log" in the Windows directory;
//   passwords are traced as "******".
// All state is process-wide; the engine calls one export at a time.
#include <cstdint>

#define NVISU_API extern "C" __attribute__((visibility("default")))

constexpr int NVISU_MAX_ERROR = 260;
constexpr int NVISU_UNINSTALL_REGISTRY = 200;
constexpr int NVISU_UNINSTALL_FILES = 201;
constexpr int NVISU_UNINSTALL_SERVICE = 202;

NVISU_API int32_t NVISU_DelayLoadInitialize();
NVISU_API int32_t NVISU_GetLastErrorMessage(char* buffer, int32_t size);

// Recording for removal.
NVISU_API int32_t NVISU_StartUninstallLogging(const char* rollbackFile, const char* uninstallDll);
NVISU_API int32_t NVISU_StopUninstallLogging();
NVISU_API int32_t NVISU_OpenRollBackLog(const char* rollbackFile);
NVISU_API int32_t NVISU_PerformUnInstall(int32_t kind);
NVISU_API int32_t NVISU_CloseRollBackLog();
// Named texts of at most NVISU_MAX_ERROR bytes in the open log (the one
// being written, else the one opened for removal).
NVISU_API int32_t NVISU_SetCustomUnInstallString(const char* name, const char* text);
NVISU_API int32_t NVISU_GetCustomUnInstallString(const char* name, char* text, int32_t size);

// Services.
NVISU_API int32_t NVISU_InstallService(int32_t machine, const char* name, const char* displayName, uint32_t serviceType,
                                       uint32_t startType, const char* programPath, const char* loadOrderGroup,
                                       const char* account, const char* password, int32_t flag);
NVISU_API int32_t NVISU_ChangeServiceConfig(int32_t machine, const char* name, uint32_t startType, uint32_t serviceType,
                                            const char* programPath, const char* account, const char* password,
                                            const char* displayName);
NVISU_API int32_t NVISU_ChangeServiceConfig2(int32_t machine, const char* name, int32_t level, const char* description);
NVISU_API int32_t NVISU_IsServiceInstalled(int32_t machine, const char* name, int32_t* installed);
// State: 1 stopped, 2 start pending, 3 stop pending, 4 running.
NVISU_API int32_t NVISU_GetServiceStatus(int32_t machine, const char* name, int32_t reserved, int32_t* state);
NVISU_API int32_t NVISU_StartService(int32_t machine, const char* name);
NVISU_API int32_t NVISU_StopService(int32_t machine, const char* name);
NVISU_API int32_t NVISU_HaveInstallServiceRights(int32_t machine, int32_t* haveRights);
NVISU_API int32_t NVISU_StopNVMA();
NVISU_API int32_t NVISU_StartNVMA();

// Files, registry and rights.
NVISU_API int32_t NVISU_CopyFile(const char* source, const char* destination, int32_t flag);
NVISU_API int32_t NVISU_CreateDirectory(const char* path);
// entry: root name, "\", key path, "\\", value name, "|", data. Kinds: 1
// string, 2 expandable string, 4 number (decimal or 0x hex), 7 list
// (entries separated by ';').
NVISU_API int32_t NVISU_CreateRegistryEntry(const char* entry, int32_t valueKind, int32_t flag);
NVISU_API int32_t NVISU_SetFileSecurityRid(const char* path, uint32_t rid, int32_t machine, uint32_t accessMask,
                                           uint32_t inheritFlags, int32_t flag);
// A shortcut file "<linkPath>" naming its target, arguments and working
// directory.
NVISU_API int32_t NVISU_AddShortCut(const char* linkPath, const char* target, const char* arguments,
                                    const char* workingDirectory, const char* description, int32_t flag);
NVISU_API int32_t NVISU_InstallDefaultPolicyFile(const char* policyFile, const char* commonDirectory);
// Writes CurrentVersion below HKLM\SOFTWARE\<productRegKey>.
NVISU_API int32_t NVISU_SetProductVersion(const char* version, const char* productRegKey);

// Registration: an agent plug-in below HKLM\<pluginsKey>\<moduleOid> (its
// numbers kept as the values Type, Flags, Start, Version, StartWait and
// StopWait), a console plug-in as the value "PlugInPath" of
// HKLM\<registryKey>.
NVISU_API int32_t NVISU_RegisterNvmaPlugInEx(const char* pluginsKey, uint32_t type, uint32_t flags, uint32_t start,
                                             const char* displayName, const char* moduleOid, const char* moduleName,
                                             const char* libraryName, uint32_t version, uint32_t startWait,
                                             uint32_t stopWait);
NVISU_API int32_t NVISU_RegisterNvmPlugIn(const char* registryKey, const char* pluginPath);

// User interface.
NVISU_API int32_t NVISU_ShowProgressDialog(void* parent, const char* title, const char* text);
NVISU_API int32_t NVISU_HideProgressDialog();
// The picked folder in `path` (at most `size` bytes with its terminator);
// ERROR_CANCELLED (1223) when none was picked.
NVISU_API int32_t NVISU_DlgSelectSharedFolder(void* parent, char* path, int32_t size);
