#pragma once
// The quarantine set-up's removal: PlugInPreUnInstall (the service stopped,
// its account, the installation directory and the policy's folders noted),
// PlugInUnInstall (the service unregistered, services, registry entries and
// files removed through the rollback file with the management agent stopped
// around it), PlugInPostUnInstall (uninstall entry and rollback file deleted,
// the account's access entries taken out, the account deleted when no
// service uses it), and the uninstaller's two entry points, which find the
// rollback file through the product's uninstall entry.
//
// - The account is the one the installation recorded in its rollback file
//   (kInstalledAccountRecord), with the quarantine and log folders it was
//   given access to; an account the service was later set to run under (a
//   person's) keeps its entries and is never deleted. Without a record (an
//   installation made before it was kept) the account is the one the
//   service runs under when an installation made it (NVUSR_...), otherwise
//   no account is deleted; and the folders are the ones the policy named
//   when PreUnInstall ran. Password files an interrupted set-up of an earlier
//   version left are removed first.
//
// - Traces go to "vltuninst.log" in the Windows directory (appended).
// - The wait for the service to stop is bounded by
//   SetupState::serviceStopWaitMs on the platform clock: the value
//   kServiceStopWaitValue (milliseconds) of kInstallationKey when it is set,
//   else kDefaultServiceStopWaitMs.
// - The running agent is looked for with setup/common's SearchProcess over
//   the system's processes unless a test gives another source.
// - No message box is shown; failures leave their message (own table) in
//   the last-error text.
// Uninstaller's thread only; the three exports run in one load, in order.
#include <cstdint>

#include "setup/common/helpers.h"

namespace velmoran::vltsetup {

constexpr const char kUninstallLogName[] = "vltuninst.log";
constexpr const char kUnregisterArgument[] = "/unregserver";
constexpr uint32_t kStopPollMs = 100;
constexpr uint32_t kStopSettleMs = 1000;
// Where the installation directory is kept.
constexpr const char kInstallationKey[] = "SOFTWARE\\Quillet\\Norvane\\Quarantine Manager";
constexpr const char kInstallationDirectoryValue[] = "InstallationDirectory";
constexpr const char kServiceStopWaitValue[] = "ServiceStopWaitMs";

// The processes the agent is looked for in (null: the system's). Borrowed.
void UseProcessSource(const setup::ProcessSource* source);

int32_t PreUnInstall(void* window, const char* rollbackFile);
int32_t UnInstall(void* window, const char* rollbackFile);
int32_t PostUnInstall(void* window, const char* rollbackFile);
// 0, or -1 (message 4 when the rollback file cannot be found).
int32_t UninstInitialize(void* window);
int32_t UninstUnInitialize(void* window);

}  // namespace velmoran::vltsetup
