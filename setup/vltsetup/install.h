#pragma once
// The quarantine set-up's install after the wizard: the service parameters
// (UpdateRegistry), PlugInRemoveConflicts (a running quarantine manager
// stopped), PlugInInstall (agent plug-in registration, the service and its
// self-registration, the service account with its LocalSystem fall-backs,
// the directories and the share), PlugInPostInstall (parameters and policy)
// and PlugInPostInstallRestart.
//
// - The account, directory, share, access and agent operations are
//   setup/accounts'; accounts and rights are kept in the security sandbox
//   unless a test puts another AccountDirectory in front of it.
// - What PlugInInstall and UpdateRegistry make through the installer support
//   library is recorded in the rollback file, so the uninstall removes it;
//   so is the name of the service account the install made. A rollback file
//   that cannot be started fails the export before anything is changed.
// - Results are the set-up protocol's; a failure leaves its message in the
//   last-error text. Passwords reach only the enciphered Parameters values,
//   the account record and the service records.
// Engine's thread only; the state is the process-wide SetupState.
#include <cstdint>
#include <vector>

#include "setup/accounts/service_account.h"

namespace velmoran::vltsetup {

// The agent's plug-in registration.
constexpr const char kAgentPluginsKey[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillet\\Norvane\\Management Agent\\Plug-Ins";
constexpr const char kConfigHandlerName[] = "Norvane Configuration Handler";
constexpr uint32_t kAgentPluginType = 2;
constexpr uint32_t kAgentPluginFlags = 3;
constexpr uint32_t kAgentPluginStart = 1;
constexpr uint32_t kAgentPluginVersion = 10;
constexpr uint32_t kAgentPluginStartWait = 500;
constexpr uint32_t kAgentPluginStopWait = 500;
// The service as NVISU_InstallService makes it: its own process, started on
// demand.
constexpr uint32_t kServiceOwnProcess = 16;
constexpr uint32_t kServiceDemandStart = 3;
constexpr int32_t kServiceStateStopped = 1;

// The named text of the rollback file that records the service account the
// installation made (or took over from an earlier one of the product
// family): the removal deletes no other account.
constexpr const char kInstalledAccountRecord[] = "ServiceAccount";
// Those that record the quarantine and log folders the install gave the
// account access to (they may lie outside the installation directory).
constexpr const char kQuarantineDirRecord[] = "QuarantineDirectory";
constexpr const char kLogDirRecord[] = "LogDirectory";

// Where accounts and rights are kept for the account step (null: the
// security sandbox). Borrowed.
void UseAccountDirectory(setup::AccountDirectory* directory);
setup::AccountDirectory& Accounts();
// The services that run under the service account, in order.
std::vector<setup::ServiceRow> AccountServices();

// 0, or 1 with message 7 (the product version) or 24 (a parameter).
int UpdateRegistry();
int32_t RemoveConflicts();
int32_t Install();
int32_t PostInstall();
int32_t PostInstallRestart();

}  // namespace velmoran::vltsetup
