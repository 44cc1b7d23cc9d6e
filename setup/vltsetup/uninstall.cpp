#include "setup/vltsetup/uninstall.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/modules/delay_loading.h"
#include "foundation/policy/product_oids.h"
#include "foundation/svc/svc.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "platform/paths.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"
#include "setup/accounts/agent_link.h"
#include "setup/accounts/directories.h"
#include "setup/accounts/reporter.h"
#include "setup/accounts/service_account.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/install.h"
#include "setup/vltsetup/plugin.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::vltsetup {

namespace {

#define UNINSTALL_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define UNINSTALL_ERROR(...) NVTRACE(setup::kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr int kAgentFound = 1;
constexpr const char kNvisuLibrary[] = "libnvisu.so";

const setup::ProcessSource* g_uninstallProcesses = nullptr;
// Whether PlugInUnInstall stopped the agent (and starts it again).
bool g_uninstallStoppedAgent = false;

void StartUninstallTrace() {
  DebugSetForm(TraceForm::Narrow);
  g_debugOutput.store(true);
  DebugSetLogFile((plat::WindowsDirectory() / kUninstallLogName).c_str(), "a");
  UNINSTALL_TRACE("***** Start Logging *****\n");
  const unsigned process = static_cast<unsigned>(getpid()), thread = static_cast<unsigned>(gettid());
  UNINSTALL_TRACE("Attached to the process: %X:%X\n", process, thread);
  UNINSTALL_TRACE("Attach to the process: %X:%X\n", process, thread);
}

std::string UninstallProductName() {
  char name[setup::kMaxPath] = {};
  if (setup::GetDisplayName(vlt::kVltServiceName, name, sizeof name) == 1 && name[0] != '\0') return name;
  UNINSTALL_TRACE("Cannot get the product name. Use internal name: %s\n", vlt::kVltServiceName);
  return vlt::kVltServiceName;
}

int32_t UninstallFails(uint32_t id, const std::string& caption, int32_t result) {
  setup::PluginError(nullptr, id, caption.c_str());
  return result;
}

// Waits, within the bound, until the service reports stopped; false when
// its state cannot be read or the bound passes.
bool WaitStopped(const char* service) {
  const uint64_t deadline = plat::DeadlineAfter(State().serviceStopWaitMs);
  for (;;) {
    int32_t state = 0;
    if (NVISU_GetServiceStatus(0, service, 0, &state) != 0) return false;
    if (state == kServiceStateStopped) return true;
    if (plat::RemainingMs(deadline) == 0) {
      UNINSTALL_ERROR("%s did not stop within %u ms.\n", service, State().serviceStopWaitMs);
      return false;
    }
    plat::SleepMs(kStopPollMs);
  }
}

// Starts the agent again once its stop has completed (a start while it is
// still stopping would be refused).
void RestartAgentIfStopped() {
  if (!g_uninstallStoppedAgent) return;
  g_uninstallStoppedAgent = false;
  WaitStopped(setup::kAgentServiceName);
  if (NVISU_StartNVMA() != 0) UNINSTALL_ERROR("Failed to start NVMA\n");
}

// Stops the service and waits, within the bound, until it reports stopped.
bool StopQuarantineManager() {
  UNINSTALL_TRACE("Stopping Norvane Quarantine Manager...\n");
  int32_t state = 0;
  if (NVISU_GetServiceStatus(0, vlt::kVltServiceName, 0, &state) != 0) return false;
  if (state == kServiceStateStopped) return true;
  if (NVISU_StopService(0, vlt::kVltServiceName) != 0 || !WaitStopped(vlt::kVltServiceName)) return false;
  plat::SleepMs(kStopSettleMs);
  UNINSTALL_TRACE("Norvane Quarantine Manager is stoped.\n");
  return true;
}

// A named text of the open rollback file; empty when it has none.
std::string RecordedText(const char* name) {
  char text[NVISU_MAX_ERROR + 1] = {};
  return NVISU_GetCustomUnInstallString(name, text, sizeof text) == 0 ? text : "";
}

// An account as the service manager names it (".\NVUSR_..."), without the dot.
std::string AccountWithoutDot(const std::string& account) {
  return account.rfind(".\\", 0) == 0 ? account.substr(2) : account;
}

// The rollback file named by the product's uninstall entry; message 4
// when there is none.
bool RollbackOfEntry(std::string& rollback) {
  char path[setup::kMaxPath] = {};
  if (setup::GetRollbackFileName(vlt::kVltServiceName, path, sizeof path) != 0) {
    setup::PluginError(nullptr, kMsgNoRollbackFile, vlt::kVltServiceName);
    return false;
  }
  rollback = path;
  return true;
}

}  // namespace

void UseProcessSource(const setup::ProcessSource* source) { g_uninstallProcesses = source; }

int32_t PreUnInstall(void*, const char*) {
  UseOwnStrings();
  StartUninstallTrace();
  RemoveLeftPasswordFiles();
  if (NvProbeDelayLoad([] { NVISU_DelayLoadInitialize(); }) != 0) {
    UNINSTALL_ERROR("Uninstall DLL cannot find [%s]\n", kNvisuLibrary);
    return -1;
  }
  const std::string caption = UninstallProductName();
  int32_t rights = 0;
  if (NVISU_HaveInstallServiceRights(0, &rights) != 0) {
    UNINSTALL_ERROR("NVISU_HaveInstallServiceRights() fail\n");
    return UninstallFails(kMsgNoServiceRights, caption, -1);
  }
  if (rights == 0) {
    UNINSTALL_ERROR("Not enough rights\n");
    return UninstallFails(kMsgNoServiceRights, caption, -1);
  }
  SetupState& st = State();
  plat::reg::Key product;
  DWORD waitMs = 0;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kInstallationKey, product) == ERROR_SUCCESS &&
      product.GetDword(kServiceStopWaitValue, waitMs) == ERROR_SUCCESS && waitMs > 0)
    st.serviceStopWaitMs = waitMs;
  if (!StopQuarantineManager()) return UninstallFails(kMsgServiceNotStopped, caption, setup::NVWSSAPI_FAILED);
  char account[setup::kMaxPath] = {};
  size_t length = sizeof account;
  st.serviceAccount = get_service_account(vlt::kVltServiceName, account, length) ? account : "";
  UNINSTALL_TRACE("Service is running under: '%s' account.\n", st.serviceAccount.c_str());
  char directory[setup::kMaxPath] = {};
  DWORD size = sizeof directory;
  st.installDirectory.clear();
  if (setup::RegGetValueNT("HKEY_LOCAL_MACHINE", kInstallationKey, kInstallationDirectoryValue, directory, &size) != 0)
    st.installDirectory = directory;
  UNINSTALL_TRACE("Target directory is - %s\n", st.installDirectory.c_str());
  // The folders the policy names, for an installation made before its
  // folders were recorded (the agent is stopped during the removal).
  for (auto [variable, folder] : {std::pair{oid::kQuarantineStoragePath, &st.quarantineDir},
                                  std::pair{oid::kQuarantineLogDirectory, &st.logDir}}) {
    char value[setup::kMaxPath] = {};
    *folder = setup::GetOidString(nullptr, variable, value, sizeof value) ? value : "";
  }
  return setup::NVWSSAPI_OK;
}

int32_t UnInstall(void*, const char* rollbackFile) {
  UseOwnStrings();
  const std::string rollback = rollbackFile != nullptr ? rollbackFile : "";
  const std::string rollbackDir = setup::GetDirectoryOfPath(rollback.c_str());
  const int search = g_uninstallProcesses != nullptr
                         ? setup::SearchProcess(setup::kAgentProcessName, rollbackDir.c_str(), *g_uninstallProcesses)
                         : setup::SearchProcess(setup::kAgentProcessName, rollbackDir.c_str());
  g_uninstallStoppedAgent = false;
  if (search == kAgentFound) {
    if (NVISU_StopNVMA() == 0) {
      UNINSTALL_TRACE("NVMA has been stopped\n");
      g_uninstallStoppedAgent = true;
    } else {
      UNINSTALL_ERROR("Failed to stop NVMA\n");
    }
  } else if (search == 0) {
    UNINSTALL_ERROR("Return error in SearchProcess(%s)\n", setup::kAgentProcessName);
  } else {
    UNINSTALL_TRACE("%s is not running\n", setup::kAgentProcessName);
  }
  const std::string caption = UninstallProductName();
  if (NVISU_OpenRollBackLog(rollback.c_str()) != 0) {
    UNINSTALL_ERROR("Open rollback fail, log=[%s]\n", rollback.c_str());
    RestartAgentIfStopped();
    return UninstallFails(kMsgRollbackNotOpened, caption, setup::NVWSSAPI_FAILED);
  }
  // What the installation recorded for the clean-up of accounts and rights.
  SetupState& recorded = State();
  recorded.installedAccount = RecordedText(kInstalledAccountRecord);
  for (auto [record, folder] :
       {std::pair{kQuarantineDirRecord, &recorded.quarantineDir}, std::pair{kLogDirRecord, &recorded.logDir}}) {
    const std::string text = RecordedText(record);
    if (!text.empty()) *folder = text;  // else the policy's, noted before
  }
  if (recorded.installedAccount.empty()) {
    // An installation made before the account was recorded: the account the
    // service runs under, when it is one an installation makes (named
    // NVUSR_...); an account of a person's that the service was set to stays.
    const std::string running = AccountWithoutDot(recorded.serviceAccount);
    const std::string_view prefix = setup::kAccountPrefix;
    if (running.size() > prefix.size() && plat::IEquals(std::string_view(running).substr(0, prefix.size()), prefix))
      recorded.installedAccount = running;
  }
  UNINSTALL_TRACE("The installation's service account: '%s'; quarantine '%s', log '%s'.\n",
                  recorded.installedAccount.c_str(), recorded.quarantineDir.c_str(), recorded.logDir.c_str());
  NVISU_ChangeServiceConfig(0, vlt::kVltServiceName, kServiceDemandStart, kServiceOwnProcess, nullptr,
                            setup::kLocalSystemAccount, "", nullptr);
  // The program takes its own registration back; nobody waits for it.
  const SetupState& st = State();
  plat::proc::SpawnOptions options;
  std::string directory = st.installDirectory;
  if (!directory.empty() && directory.back() != '\\') directory += '\\';
  options.argv = {plat::MapPath(directory + setup::kVltProgram).string(), kUnregisterArgument};
  options.detached = true;
  plat::proc::Process unregister;
  if (st.installDirectory.empty() || plat::proc::Process::Spawn(options, unregister) != ERROR_SUCCESS)
    UNINSTALL_ERROR("Cannot unregister the Norvane Quarantine Manager.\n");
  unregister.Detach();
  struct Kind {
    int32_t kind;
    uint32_t message;
    const char* failure;
  };
  static const Kind kKinds[] = {{NVISU_UNINSTALL_SERVICE, kMsgServicesNotRemoved, "Uninstall services fail"},
                                {NVISU_UNINSTALL_REGISTRY, kMsgRegistryNotRemoved, "Uninstall registry fail"},
                                {NVISU_UNINSTALL_FILES, kMsgFilesNotRemoved, "Uninstall files fail"}};
  for (const Kind& k : kKinds) {
    if (NVISU_PerformUnInstall(k.kind) != 0) {
      UNINSTALL_ERROR("%s\n", k.failure);
      RestartAgentIfStopped();
      return UninstallFails(k.message, caption, setup::NVWSSAPI_FAILED);
    }
  }
  RestartAgentIfStopped();
  if (NVISU_CloseRollBackLog() != 0) {
    UNINSTALL_ERROR("Couldn't close rollback file\n");
    return UninstallFails(kMsgRollbackNotClosed, caption, setup::NVWSSAPI_FAILED);
  }
  UNINSTALL_TRACE("Rollback file closed\n");
  return setup::NVWSSAPI_OK;
}

int32_t PostUnInstall(void*, const char* rollbackFile) {
  UseOwnStrings();
  const std::string caption = UninstallProductName();
  UNINSTALL_TRACE("Update NVAV excluded directories \n");
  if (setup::RemoveUninstallEntry(vlt::kVltServiceName) != 0)
    setup::PluginError(nullptr, kMsgEntryNotRemoved, caption.c_str());
  if (rollbackFile != nullptr && *rollbackFile != '\0') std::remove(plat::MapPath(rollbackFile).c_str());
  const SetupState& st = State();
  setup::ServiceAccount account(Accounts());
  setup::LastErrorReporter reporter;
  setup::ProductDirectories directories(account, reporter);
  const setup::DirectorySettings settings{st.installDirectory, st.quarantineDir, st.logDir, st.shareName, st.shareDesc};
  // Only the account the installation made loses its entries and goes; an
  // account the service was later set to run under (a person's) stays.
  if (!st.installedAccount.empty() && !plat::IEquals(st.installedAccount, AccountWithoutDot(st.serviceAccount)))
    UNINSTALL_TRACE("The service runs under '%s', not the installation's account; that one is left alone.\n",
                    st.serviceAccount.c_str());
  if (!directories.reset_directories_security(st.installedAccount, setup::SingleServerTable(settings)))
    UNINSTALL_ERROR("reset_directories_security failed...\n");
  account.removeAccountIfUnused(st.installedAccount);
  return setup::NVWSSAPI_OK;
}

int32_t UninstInitialize(void* window) {
  UseOwnStrings();
  std::string rollback;
  if (!RollbackOfEntry(rollback)) return -1;
  if (PreUnInstall(window, rollback.c_str()) != 0) return -1;
  UNINSTALL_TRACE("UninstInitialize complete\n");
  return 0;
}

int32_t UninstUnInitialize(void* window) {
  UseOwnStrings();
  std::string rollback;
  if (!RollbackOfEntry(rollback)) return -1;
  if (UnInstall(window, rollback.c_str()) != 0) {
    UNINSTALL_ERROR("PlugInUnInstall() failed\n");
    return -1;
  }
  if (PostUnInstall(window, rollback.c_str()) != 0) {
    UNINSTALL_ERROR("PlugInPostUnInstall() failed\n");
    return -1;
  }
  return 0;
}

}  // namespace velmoran::vltsetup
