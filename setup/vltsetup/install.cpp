#include "setup/vltsetup/install.h"

#include <cstdlib>
#include <string>

#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "lib/quarantine/database/vlt_database.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "setup/accounts/agent_link.h"
#include "setup/accounts/directories.h"
#include "setup/accounts/reporter.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/plugin.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "standins/agent/nvpmapi.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::vltsetup {

namespace {

#define INSTALL_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define INSTALL_ERROR(...) NVTRACE(setup::kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr size_t kMaxServerAddressChars = 1024;
constexpr const char kLocalMachineRoot[] = "HKEY_LOCAL_MACHINE";

setup::AccountDirectory* g_installAccounts = nullptr;

int32_t InstallFails(uint32_t id) {
  setup::LoadErrorString(id);
  return setup::NVWSSAPI_FAILED;
}

// A Parameters string through the installer support library.
bool WriteParameter(const char* name, const std::string& value) {
  return setup::CreateRegistryEntry(kLocalMachineRoot, vlt::kVltParametersKey, name, value.c_str(),
                                    plat::reg::REG_SZ) == 0;
}

// A password enciphered as a binary Parameters value; the traces name
// `what` ("sa" or "vlt").
bool WriteEncipheredPassword(const char* name, const std::string& password, const char* what) {
  plat::reg::Key key;
  LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, vlt::kVltParametersKey, key);
  if (rc != ERROR_SUCCESS) {
    INSTALL_ERROR("Couldn't open key to save encrypted %s password at registry. Error = '%d'.\n", what,
                  static_cast<int>(rc));
    return false;
  }
  std::vector<uint8_t> block;
  if (!EncryptSqlPassword(password, block) || block.size() > kMaxStoredPasswordBytes) {
    INSTALL_ERROR("Couldn't encrypt %s password to write to registry\n", what);
    return false;
  }
  rc = key.SetBinary(name, block);
  if (rc != ERROR_SUCCESS) {
    INSTALL_ERROR("Couldn't write decrypted %s user password to registry. Error = '%d'\n", what, static_cast<int>(rc));
    return false;
  }
  return true;
}

bool WriteParameters() {
  const SetupState& st = State();
  const SqlServerParameters& p = st.sql;
  const std::string address = Field(ComposeSqlServerName(), kMaxServerAddressChars);
  if (!WriteParameter(vlt::kServerAddressValue, address)) return false;
  INSTALL_TRACE("UpdateRegistry() -> ServerName:  %s\n", address.c_str());
  if (!WriteParameter(vlt::kDatabaseNameValue, p.SqlDatabaseName)) return false;
  INSTALL_TRACE("UpdateRegistry() -> SqlDatabaseName:  %s\n", p.SqlDatabaseName.c_str());
  if (!WriteParameter(kAdminNameValue, p.SqlUserName)) return false;
  if (!WriteEncipheredPassword(kAdminPasswordValue, p.SqlUserPassword, "sa")) return false;
  if (!WriteParameter(vlt::kUserNameValue, p.SqlVltLoginUserName)) return false;
  if (!WriteEncipheredPassword(vlt::kUserPasswordValue, p.SqlVltLoginUserPassword, "vlt")) return false;
  if (!WriteParameter(vlt::kSqlProviderValue, st.provider)) {
    INSTALL_ERROR("Cannot save sql provider name at registry for Norvane Quarantine Manager.\n");
    return false;
  }
  return true;
}

// Opens the recording of what the install makes; nothing may be made
// unrecorded, since the removal undoes only what the rollback file holds.
bool StartLogging() {
  const SetupState& st = State();
  if (NVISU_StartUninstallLogging(st.rollbackFile.c_str(), st.contract.unInstDll.c_str()) == 0) return true;
  char text[NVISU_MAX_ERROR] = {};
  NVISU_GetLastErrorMessage(text, sizeof text);
  INSTALL_ERROR("Cannot start the uninstall logging to %s: %s\n", st.rollbackFile.c_str(), text);
  return false;
}

// Steps 3 to 10 of the install, while the uninstall logging is open.
int32_t InstallSteps() {
  SetupState& st = State();
  if (NVISU_RegisterNvmaPlugInEx(kAgentPluginsKey, kAgentPluginType, kAgentPluginFlags, kAgentPluginStart,
                                 vlt::kVltServiceName, vlt::oid::kVltModule, vlt::kVltServiceName, kConfigHandlerName,
                                 kAgentPluginVersion, kAgentPluginStartWait, kAgentPluginStopWait) != 0) {
    INSTALL_ERROR("Error. Couldn't register VLT module as NVMA plug-in.\n");
    return InstallFails(kMsgAgentPluginNotRegistered);
  }
  const std::string program = std::string(setup::TargetDir()) + setup::kVltProgram;
  int32_t installed = 0;
  const bool existed = NVISU_IsServiceInstalled(0, vlt::kVltServiceName, &installed) == 0 && installed != 0;
  if (existed) INSTALL_TRACE("VLT service is already installed.\n");
  int32_t rc = NVISU_InstallService(0, vlt::kVltServiceName, vlt::kVltServiceName, kServiceOwnProcess,
                                    kServiceDemandStart, program.c_str(), nullptr, setup::kLocalSystemAccount, "", 1);
  // The service of an earlier or half-finished installation is taken over
  // in the configuration a new one gets (its removal is in that
  // installation's rollback file, which this one goes on).
  if (rc == ERROR_SERVICE_EXISTS && existed)
    rc = NVISU_ChangeServiceConfig(0, vlt::kVltServiceName, kServiceDemandStart, kServiceOwnProcess, program.c_str(),
                                   setup::kLocalSystemAccount, "", vlt::kVltServiceName);
  if (rc != 0) {
    INSTALL_ERROR("NVISU_InstallService return error %i\n", static_cast<int>(rc));
    return InstallFails(kMsgServiceNotInstalled);
  }
  // Registered twice through the program, as on every current system; then
  // described.
  for (int pass = 0; pass < 2; ++pass) {
    if (!setup::RegisterVltAsService(setup::TargetDir())) {
      INSTALL_ERROR("Cannot register the Norvane Quarantine Manager as atl service.\n");
      return InstallFails(kMsgServiceNotRegistered);
    }
  }
  const std::string serviceKey = std::string(plat::svc::kServicesKey) + "\\" + vlt::kVltServiceName;
  if (setup::CreateRegistryEntry(kLocalMachineRoot, serviceKey.c_str(), "Description", vlt::kVltServiceName,
                                 plat::reg::REG_SZ) != 0)
    INSTALL_ERROR("Cannot save vlt service description at registry.\n");

  setup::ServiceAccount account(Accounts());
  if (st.contract.useLS != 1) {
    const std::vector<setup::ServiceRow> services = AccountServices();
    const int created = account.CreateAccount();
    // The account is the installation's own from now on: its removal may
    // delete it, and no other.
    if (created == 1) NVISU_SetCustomUnInstallString(kInstalledAccountRecord, account.accountName().c_str());
    if (created != 1) {
      INSTALL_ERROR("Failed to create NVC user account, product will be using LocalSystem account instead\n");
      st.contract.useLS = 1;
    } else if (account.ReconfigureServices(services, false) != 1) {
      INSTALL_ERROR("Failed to reconfigure services, product will be using LocalSystem account instead\n");
      st.contract.useLS = 1;
    } else if (account.configureNvma() != 1) {
      INSTALL_ERROR("configureNvma failed... rollback services to LocalSystem\n");
      st.contract.useLS = 1;
      if (account.ReconfigureServices(services, true) != 1) {
        INSTALL_ERROR("ReconfigureServices failed...\n");
        if (!st.silent) NVISU_HideProgressDialog();
        return setup::NVWSSAPI_FAILED;
      }
    }
  }

  // The removal takes the account's entries from these folders again.
  NVISU_SetCustomUnInstallString(kQuarantineDirRecord, st.quarantineDir.c_str());
  NVISU_SetCustomUnInstallString(kLogDirRecord, st.logDir.c_str());
  setup::LastErrorReporter reporter;
  const bool cluster = st.cluster;
  setup::ProductDirectories directories(account, reporter, [cluster] {
    return cluster ? static_cast<LONG>(ERROR_SUCCESS) : setup::EPT_S_NOT_REGISTERED;
  });
  const setup::DirectorySettings settings{setup::TargetDir(), st.quarantineDir, st.logDir, st.shareName, st.shareDesc};
  const int made = directories.CreateProductDirectories(settings);
  if (made != 0) {
    INSTALL_ERROR("Failed to create one of specific directories.\n");
    return made;
  }
  if (st.managementMode == 1) {
    INSTALL_TRACE("Network share directory will not be created as since user select manage mode on single host.\n");
    return setup::NVWSSAPI_OK;
  }
  INSTALL_TRACE("Start to create network share.\n");
  return static_cast<int32_t>(directories.CreateQuarantineShare(settings));
}

}  // namespace

void UseAccountDirectory(setup::AccountDirectory* directory) { g_installAccounts = directory; }

setup::AccountDirectory& Accounts() {
  static setup::AccountDirectory sandbox;
  return g_installAccounts != nullptr ? *g_installAccounts : sandbox;
}

std::vector<setup::ServiceRow> AccountServices() {
  std::vector<setup::ServiceRow> rows;
  for (const char* name : {vlt::kVltServiceName, setup::kServerDaemonService, setup::kGatewayDaemonService})
    rows.push_back({std::string(plat::svc::kServicesKey) + "\\" + name, name});
  return rows;
}

int UpdateRegistry() {
  const SetupState& st = State();
  INSTALL_TRACE("Set version info\n");
  if (NVISU_SetProductVersion(st.contract.productVersion.c_str(), st.contract.productRegKey.c_str()) != 0) {
    char text[NVISU_MAX_ERROR] = {};
    NVISU_GetLastErrorMessage(text, sizeof text);
    INSTALL_ERROR("Error in NVISU_SetProductVersion(): %s\n", text);
    setup::LoadErrorString(kMsgVersionNotRegistered);
    return 1;
  }
  if (!WriteParameters()) {
    INSTALL_ERROR("Cannot save sql parameters at registry for Vlt.\n");
    setup::LoadErrorString(kMsgServiceNotRegistered);
    return 1;
  }
  return 0;
}

int32_t RemoveConflicts() {
  const SetupState& st = State();
  if (st.contract.installMode == 0) return setup::NVWSSAPI_OK;
  int32_t installed = 0;
  if (NVISU_IsServiceInstalled(0, vlt::kVltServiceName, &installed) != 0 || installed == 0) return setup::NVWSSAPI_OK;
  int32_t state = 0;
  // A state that cannot be read counts as running: the service is stopped.
  if (NVISU_GetServiceStatus(0, vlt::kVltServiceName, 0, &state) != 0)
    INSTALL_ERROR("Return error in NVISU_GetServiceStatus()\n");
  else if (state == kServiceStateStopped)
    return setup::NVWSSAPI_OK;
  if (NVISU_StopService(0, vlt::kVltServiceName) == 0) return setup::NVWSSAPI_OK;
  INSTALL_ERROR("Error stopping Vlt service.\n");
  char* text = nullptr;
  if (setup::report_event(kMsgServiceNotStopped, &text, 0, nullptr))
    setup::SetLastErrorText(text, setup::Allocation::Malloc);
  else
    setup::LoadErrorString(kMsgServiceNotStopped);
  return setup::NVWSSAPI_FAILED;
}

int32_t Install() {
  const SetupState& st = State();
  if (st.contract.installMode == 0) return setup::NVWSSAPI_OK;
  if (!StartLogging()) return InstallFails(kMsgRollbackNotOpened);
  const int32_t result = InstallSteps();
  NVISU_StopUninstallLogging();
  return result;
}

int32_t PostInstall() {
  const SetupState& st = State();
  if (st.contract.installMode == 0) return setup::NVWSSAPI_OK;
  INSTALL_TRACE("Start to update registry with Vlt parameters...\n");
  // Recorded too, so that the uninstall removes the product version.
  if (!StartLogging()) return InstallFails(kMsgRollbackNotOpened);
  const int updated = UpdateRegistry();
  NVISU_StopUninstallLogging();
  if (updated != 0) {
    // The quarantine manager cannot run without its parameters.
    INSTALL_ERROR("Error: Update registry failed with the error: %d.\n", updated);
    setup::LoadErrorString(kMsgServiceNotRegistered);
    return setup::NVWSSAPI_FAILED;
  }
  ZovConnection connection = nullptr;
  void* second = nullptr;
  if (ZovInitialize(&connection, &second) != 0) {
    INSTALL_ERROR("ZovInitialize failed\n");
  } else {
    if (setup::SetOidString(connection, oid::kQuarantineStoragePath, st.quarantineDir.c_str()) != 0)
      INSTALL_ERROR("Can't save in the policy quarantine directory\n");
    setup::SetOidString(connection, oid::kQuarantineStoragePathCopy, st.quarantineDir.c_str());
    if (setup::SetOidString(connection, oid::kQuarantineLogDirectory, st.logDir.c_str()) != 0)
      INSTALL_ERROR("Cann't save in the policy the mail log directory\n");
    ZovUninitialize(connection);
  }
  return PostInstallRestart();
}

int32_t PostInstallRestart() {
  const SetupState& st = State();
  if (st.contract.installMode == 0 || st.rebootNeeded == 0) return setup::NVWSSAPI_PROCEED_WO_REBOOT;
  return setup::NVWSSAPI_REBOOT_NEEDED;
}

}  // namespace velmoran::vltsetup
