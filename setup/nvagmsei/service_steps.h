#pragma once
// The agent set-up's service and file steps: the protection service's
// service installed or reconfigured, services stopped and started with
// bounded tries, the on-demand scanner program that fits the Exchange
// version, and logged file deletes and moves.
//
// - Each stop or start makes kServiceTries tries kServiceRetryMs apart; the
//   poll while a service stays pending is bounded by the state's
//   pendingPolls (settings key kPendingPollsKey), kServiceRetryMs apart; all
//   waits are on the platform clock.
// - Paths are Windows paths, mapped below the machine root.
// Engine's thread only.
#include <cstdint>
#include <string>

namespace velmoran::setup {

constexpr const char kProtectionServiceName[] = "NVAVMSED";
constexpr const char kProtectionServiceDisplayName[] = "Norvane Velmoran Daemon";
constexpr const char kProtectionServiceProgram[] = "nvavmsed.exe";
constexpr const char kProtectionServiceDependencies[] = "RPCSS";
constexpr const char kLocalSystem[] = "LocalSystem";
constexpr uint32_t kMsgServiceDescription = 97;
constexpr int32_t kServiceExists = 1073;
constexpr int kServiceTries = 20;
constexpr uint32_t kServiceRetryMs = 1000;
constexpr const char kPendingPollsKey[] = "ServicePendingPolls";
constexpr const char kOdsProgram[] = "nvstrods.exe";
constexpr const char kOdsEwsProgram[] = "nvstrods_ews.exe";
constexpr uint32_t kFirstEwsExchangeMajor = 14;

// StopServiceIfRunning and StartServiceIfInstalled.
enum ServiceStep : int {
  kServiceUnreadable = -1,
  kServiceNotInstalled = 0,
  kServiceDone = 1,
  // The tries or the pending poll ran out before the service stopped
  // (started): files must not be replaced under it.
  kServiceNotReached = 2,
};

// 0 success, 1 failure.
int InstallNVAGMSE(const char* setupIni, int cluster);
int StopServiceIfRunning(const char* name);
int StartServiceIfInstalled(const char* name);
// The Windows error of the last file operation, 0 on success.
int ResolveAgentAlternativeItems();
int DeleteFileLogged(const std::string& directory, const char* name);
int MoveFileLogged(const std::string& directory, const char* source, const char* target);

}  // namespace velmoran::setup
