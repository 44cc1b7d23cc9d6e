#pragma once
// The agent set-up's install exports after verification: services stopped
// (the protection service, the store and its dependants), files, working
// directory, default policy, service and shortcuts installed, policy and
// store registration written, the transport agent installed, and the store
// and the protection service started again. On a Small Business Server the
// console extension and its plug-in go where that server looks for them.
//
// - Results are the set-up protocol's; failures leave their message in the
//   last-error text. An uninstall logging that the installer support
//   library refuses fails the export before anything it would record is
//   made (message 37). A service left running by a stop (kServiceNotReached)
//   fails the export with message 24, as an unreadable one does.
// - The transport agent's script runs through TransportAgentScript (the
//   protection service's runner unless a test sets another).
// Engine's thread only.
#include <cstdint>
#include <functional>

namespace velmoran::setup {

constexpr uint32_t kMsgRollbackName = 13;
constexpr uint32_t kMsgDefaultPolicy = 16;
constexpr uint32_t kMsgServiceNotInstalled = 17;
constexpr uint32_t kMsgNoProductRegKey = 19;
constexpr uint32_t kMsgNoProductVersion = 20;
constexpr uint32_t kMsgVersionNotRegistered = 21;
constexpr uint32_t kMsgServiceNotStarted = 22;
constexpr uint32_t kMsgLogonFailed = 23;
constexpr uint32_t kMsgServiceNotStopped = 24;
constexpr uint32_t kMsgStartingAgent = 54;
constexpr uint32_t kMsgStartingService = 56;
constexpr uint32_t kMsgStoppingService = 57;
constexpr uint32_t kMsgConsoleNotRegistered = 69;
// The rollback file cannot be opened (at install: the uninstall logging is
// refused; at removal: it cannot be read).
constexpr uint32_t kMsgRollbackOpen = 37;
constexpr uint32_t kMsgClusterResources = 116;
constexpr uint32_t kMsgCopyToCommon = 1500;
constexpr uint32_t kMsgClusterDll = 1501;
constexpr uint32_t kMsgNoProductBuild = 1801;
constexpr uint32_t kMsgWorkingDirRights = 6201;
constexpr const char kDefaultCopyToCommon[] = "EXAGNRES.ENG NVAV4MSE.INI";
constexpr const char kCopySeparators[] = " \t,;";
constexpr const char kDefaultPolicyFile[] = "MSEXAGNT.DPF";
constexpr const char kConsolePlugin[] = "nvavexui.dll";
constexpr const char kClusterDll[] = "nvavag4mse.dll";
constexpr const char kClusterDllDir[] = "C:\\Windows\\Cluster\\";
// Copied on a Small Business Server of version 6 (environment strings
// expanded in the directories).
struct SmallBusinessServerFile {
  const char* name;
  const char* directory;
};
constexpr SmallBusinessServerFile kSmallBusinessServerFiles[] = {
    {"NVAVMSE.xml", "%ProgramW6432%\\Windows Small Business Server\\Data\\SHExtensions\\"},
    {"nvsecplg.dll", "%ProgramW6432%\\Windows Small Business Server\\Bin\\"}};
constexpr const char kOldAgentPluginKey[] = "SOFTWARE\\Quillet\\Norvane\\Manager\\Plug-Ins\\Velmoran Agent";
constexpr const char kTransportAgentRegisterFailed[] = "Cannot Register the Transport Agent.";

// (directory or null, install, set, silent) → nonzero when the script ran.
using TransportAgentScript = std::function<int(const char*, bool, bool, bool)>;
void SetTransportAgentScript(TransportAgentScript script);
bool RunTransportAgentScript(const char* directory, bool install, bool set, bool silent);

int32_t RemoveConflicts(const char* setupIni);
int32_t Install(const char* setupIni);
int32_t PostInstall();
int32_t PostInstallRestart(const char* setupIni);

}  // namespace velmoran::setup
