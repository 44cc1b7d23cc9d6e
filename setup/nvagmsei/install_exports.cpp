#include "setup/nvagmsei/install_exports.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "lib/service/transport_agent/agent_script.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/registry/registry.h"
#include "platform/services/services.h"
#include "platform/timers/clock.h"
#include "setup/accounts/agent_link.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_settings.h"
#include "setup/nvagmsei/agent_setup.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/cluster_resource.h"
#include "setup/nvagmsei/customisation.h"
#include "setup/nvagmsei/messages.h"
#include "setup/nvagmsei/service_steps.h"
#include "setup/nvagmsei/store_registration.h"
#include "standins/dialogs/dialogs.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace reg = plat::reg;

namespace {

#define INSTALL_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define INSTALL_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr unsigned kInstallExportsIconExclamation = 0x30;
constexpr int32_t kInstallExportsStopped = 1;
constexpr int32_t kStopPending = 3;
constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kReadWriteDelete = 0xC0010000;

TransportAgentScript& Script() {
  static TransportAgentScript script = [](const char* dir, bool install, bool set, bool silent) {
    return static_cast<int>(Execute_NVTRAGNT_ScryptA(dir, install, set, silent));
  };
  return script;
}

std::string Message(uint32_t id, const char* insert = nullptr) {
  char* text = nullptr;
  const char* args[] = {insert};
  std::string out;
  if (agent::report_event(id, &text, insert != nullptr ? 1 : 0, args) && text != nullptr) out = text;
  std::free(text);
  return out;
}

int32_t InstallExportsFail(uint32_t id, const char* insert = nullptr) {
  SetLastErrorText(strdup(Message(id, insert).c_str()), Allocation::Malloc);
  return NVWSSAPI_FAILED;
}

bool InstallExportsSetting(const char* key) {
  const AgentState& st = State();
  return plat::ini::GetInt(st.setupIni, st.settingsSection, key, 0) == 1;
}

// A progress window with message `id` while `step` runs, unless silent.
template <class Step>
int WithProgress(uint32_t id, const char* insert, Step step) {
  const AgentState& st = State();
  if (!st.silent) NVISU_ShowProgressDialog(st.window, st.caption.c_str(), Message(id, insert).c_str());
  int result = step();
  if (!st.silent) NVISU_HideProgressDialog();
  return result;
}

const char* NameOf(const plat::svc::EnumServiceStatus& s) {
  return s.displayName.empty() ? s.serviceName.c_str() : s.displayName.c_str();
}

// Stops `name`; false (message 24 set) when it cannot be read or stays up.
bool Stop(const char* name, const char* shown) {
  int r = WithProgress(kMsgStoppingService, shown, [&] { return StopServiceIfRunning(name); });
  if (r == kServiceUnreadable || r == kServiceNotReached) {
    InstallExportsFail(kMsgServiceNotStopped, shown);
    return false;
  }
  return true;
}

bool Start(const char* name, const char* shown) {
  int r = WithProgress(kMsgStartingService, shown, [&] { return StartServiceIfInstalled(name); });
  if (r == kServiceUnreadable || r == kServiceNotReached) {
    InstallExportsFail(kMsgServiceNotStarted, shown);
    return false;
  }
  return true;
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> items;
  size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_not_of(separators, i);
    if (i == std::string::npos) break;
    size_t end = text.find_first_of(separators, i);
    items.push_back(text.substr(i, end - i));
    i = end;
  }
  return items;
}

std::string ProductValue(const char* key) {
  const AgentState& st = State();
  return plat::ini::GetString(plat::MapPath(st.productIni).string(), st.productSection, key);
}

// The server's console extension and its security plug-in, where a Small
// Business Server looks for them; a failure only traced.
void CopySmallBusinessServerFiles() {
  for (const SmallBusinessServerFile& f : kSmallBusinessServerFiles) {
    const std::string dir = plat::ExpandEnvironmentStrings(f.directory);
    if (CopyFileToDir(dir.c_str(), f.name) != 0) INSTALL_ERROR("Can't copy %s to %s\n", f.name, dir.c_str());
  }
}

// Steps 2 to 11 of the install; the result.
int32_t InstallSteps() {
  AgentState& st = State();
  const char* work = st.workingDirectory;
  if (!CreateDirectoryTree(work)) return InstallExportsFail(kMsgWorkingDirNotMade, work);
  struct Right {
    uint32_t rid, mask;
    int32_t flag;
  } rights[] = {{32, kGenericAll, st.host.installType == itNew ? 1 : 0},
                {544, kGenericAll, 0},
                {18, kGenericAll, 0},
                {20, kReadWriteDelete, 0}};
  for (const Right& r : rights)
    if (NVISU_SetFileSecurityRid(work, r.rid, 0, r.mask, static_cast<uint32_t>(r.flag), 1) != 0)
      return InstallExportsFail(kMsgWorkingDirRights, work);
  for (const std::string& name :
       Split(plat::ini::GetString(st.setupIni, st.settingsSection, "CopyToCommon", kDefaultCopyToCommon), kCopySeparators))
    if (CopyFileToDir(CommonDir(), name.c_str()) != 0) return InstallExportsFail(kMsgCopyToCommon, name.c_str());
  std::string language = std::string(kLanguageModule) + "." + st.setupLanguage;
  if (CopyFileToDir(CommonDir(), language.c_str()) != 0) INSTALL_ERROR("Can't copy the language module %s\n", language.c_str());
  if (NvGetOSVersion()) CopySmallBusinessServerFiles();
  if (st.host.cluster != 0 && CopyFileToDir(kClusterDllDir, kClusterDll) != 0)
    return InstallExportsFail(kMsgClusterDll, kClusterDll);
  if (NVISU_InstallDefaultPolicyFile((std::string(TargetDir()) + kDefaultPolicyFile).c_str(), CommonDir()) != 0)
    return InstallExportsFail(kMsgDefaultPolicy);
  if (InstallExportsSetting("DeleteAVDllRegSettings")) DeleteVirusScanRegistryValues();
  if (InstallNVAGMSE(st.setupIni.c_str(), st.host.cluster) != 0)
    return InstallExportsFail(kMsgServiceNotInstalled, kProtectionServiceDisplayName);
  create_shortcuts(st.setupIni.c_str(), st.productSection.c_str(), st.productIni.c_str(), st.settingsSection.c_str());
  std::string regKey = ProductValue("ProductRegKey"), version = ProductValue("ProductVersion");
  if (regKey.empty()) return InstallExportsFail(kMsgNoProductRegKey);
  if (version.empty()) return InstallExportsFail(kMsgNoProductVersion);
  if (NVISU_SetProductVersion(version.c_str(), regKey.c_str()) != 0)
    return InstallExportsFail(kMsgVersionNotRegistered);
  if (NVISU_RegisterNvmPlugIn(regKey.c_str(), (std::string(TargetDir()) + kConsolePlugin).c_str()) != 0)
    return InstallExportsFail(kMsgConsoleNotRegistered);
  if (st.host.installType == itUpgrade) {
    for (const char* key : {kOldAgentKey, kOldAgentPluginKey})
      if (LONG rc = reg::Key::DeleteTree(reg::Hive::LocalMachine, key))
        INSTALL_ERROR("Can't delete %s: %d\n", key, static_cast<int>(rc));
  }
  return NVWSSAPI_OK;
}

// Opens the recording of what the install makes: the removal undoes only
// what the rollback file holds.
bool StartLogging(const char* rollback) {
  if (NVISU_StartUninstallLogging(rollback, State().uninstDll.c_str()) == 0) return true;
  char text[NVISU_MAX_ERROR] = {};
  NVISU_GetLastErrorMessage(text, sizeof text);
  INSTALL_ERROR("Cannot start the uninstall logging to %s: %s\n", rollback, text);
  return false;
}

}  // namespace

void SetTransportAgentScript(TransportAgentScript script) { Script() = std::move(script); }

bool RunTransportAgentScript(const char* directory, bool install, bool set, bool silent) {
  return Script()(directory, install, set, silent) != 0;
}

int32_t RemoveConflicts(const char*) {
  AgentState& st = State();
  if (st.installMode == 0) return NVWSSAPI_OK;
  if (st.host.installType == itUpgrade || st.host.installType == itUpdate) {
    if (InstallExportsSetting("DisableStopAgentService")) {
      st.rebootNeeded = 1;
    } else {
      if (st.stopAgentService == 1 && !Stop(kProtectionServiceName, kProtectionServiceDisplayName))
        return NVWSSAPI_FAILED;
      ReleaseVirusScanningDll(st.silent ? nullptr : st.window);
      if (!Script()(nullptr, true, false, true)) INSTALL_ERROR("Cannot Unregister the Transport Agent.\n");
    }
  }
  if (st.restartStore == 0) return NVWSSAPI_OK;
  if (InstallExportsSetting("DisableStopStoreService")) {
    st.rebootNeeded = 1;
    return NVWSSAPI_OK;
  }
  // One dependant goes with the store by itself; two or more are stopped
  // one by one first.
  if (st.storeContext != nullptr && st.storeContext->dependents.size() > 1)
    for (const auto& d : st.storeContext->dependents)
      if (!Stop(d.serviceName.c_str(), NameOf(d))) return NVWSSAPI_FAILED;
  const char* store = st.storeContext != nullptr && !st.storeContext->displayName.empty()
                          ? st.storeContext->displayName.c_str()
                          : vsapi::kServiceName;
  return Stop(vsapi::kServiceName, store) ? NVWSSAPI_OK : NVWSSAPI_FAILED;
}

int32_t Install(const char*) {
  AgentState& st = State();
  if (st.installMode == 0) return NVWSSAPI_OK;
  char rollback[kMaxPath] = {};
  if (GetRollbackFileName(st.productIni.c_str(), st.productSection.c_str(), rollback, sizeof rollback) != 0)
    return InstallExportsFail(kMsgRollbackName);
  if (!StartLogging(rollback)) return InstallExportsFail(kMsgRollbackOpen);
  NVISU_SetCustomUnInstallString("UninstallLanguage", st.setupLanguage.c_str());
  NVISU_SetCustomUnInstallString("UninstallLangDll", kLanguageModule);
  int32_t result = InstallSteps();
  // What was installed so far stays removable.
  WriteUninstallCustomization(CommonDir(), st.productSection.c_str());
  NVISU_StopUninstallLogging();
  return result;
}

int32_t PostInstall() {
  AgentState& st = State();
  if (st.installMode == 0) return NVWSSAPI_PROCEED_WO_REBOOT;
  char rollback[kMaxPath] = {};
  if (GetRollbackFileName(st.productIni.c_str(), st.productSection.c_str(), rollback, sizeof rollback) != 0)
    return InstallExportsFail(kMsgRollbackName);
  if (ProductValue("ProductBuild").empty()) return InstallExportsFail(kMsgNoProductBuild);
  // The log is opened first: a refused one fails the export before the
  // policy and the store registration are written.
  if (!StartLogging(rollback)) return InstallExportsFail(kMsgRollbackOpen);
  if (!WriteMibVersion(oid::kMibVersion, kAgentMibVersion)) INSTALL_ERROR("Can't save in the policy OID [%s]\n", oid::kMibVersion);
  if (!SaveSettingsToPolicy()) INSTALL_ERROR("Failed setting policy variables\n");
  CreateVirusScanRegistryValues();
  NVISU_StopUninstallLogging();
  ResolveAgentAlternativeItems();
  // The runner works in the folder the target directory stands for.
  if (!Script()(plat::MapPath(TargetDir()).string().c_str(), true, true, true)) {
    SetLastErrorText(strdup(kTransportAgentRegisterFailed), Allocation::Malloc);
    return NVWSSAPI_FAILED;
  }
  return st.rebootNeeded != 0 ? NVWSSAPI_REBOOT_NEEDED : NVWSSAPI_PROCEED_WO_REBOOT;
}

int32_t PostInstallRestart(const char* setupIni) {
  AgentState& st = State();
  if (st.restartStore != 0) {
    if (InstallExportsSetting("DisableStartStoreService")) {
      st.rebootNeeded = 1;
    } else if (st.storeState != kInstallExportsStopped && st.storeState != kStopPending) {
      const char* store = st.storeContext != nullptr && !st.storeContext->displayName.empty()
                              ? st.storeContext->displayName.c_str()
                              : vsapi::kServiceName;
      if (!Start(vsapi::kServiceName, store)) return NVWSSAPI_FAILED;
      if (st.storeContext != nullptr && st.storeContext->dependents.size() > 1) {
        const auto& deps = st.storeContext->dependents;
        for (auto d = deps.rbegin(); d != deps.rend(); ++d) {
          if (d->status.currentState == kInstallExportsStopped || d->status.currentState == kStopPending) {
            INSTALL_TRACE("Don't need to start '%s'...\n", d->serviceName.c_str());
            continue;
          }
          if (!Start(d->serviceName.c_str(), NameOf(*d))) return NVWSSAPI_FAILED;
        }
      }
    } else {
      INSTALL_TRACE("Don't need to do anything, the service wasn't stopped by setup plug-in\n");
    }
  }
  FreeServiceContext(&st.storeContext);
  if (InstallExportsSetting("DisableStartAgentService")) {
    st.rebootNeeded = 1;
  } else {
    int32_t rc = WithProgress(kMsgStartingAgent, nullptr, [&] {
      if (st.host.cluster != 0) {
        INSTALL_TRACE("CLUSTER -> NVISU_StartService() is to be skipped\n");
        return 0;
      }
      int32_t last = 0;
      for (int attempt = 0; attempt < kServiceTries; ++attempt) {
        if ((last = NVISU_StartService(0, kProtectionServiceName)) == 0) break;
        plat::SleepMs(kServiceRetryMs);
      }
      return static_cast<int>(last);
    });
    if (rc != 0) {
      bool goOn = rc == plat::svc::ERROR_SERVICE_LOGON_FAILED && !st.silent &&
                  report_msg_box(kMsgLogonFailed, 0, st.caption.c_str(), st.window,
                                 dlg::MB_YESNO | kInstallExportsIconExclamation, 0, nullptr) == dlg::IDNO;
      if (!goOn) return InstallExportsFail(kMsgServiceNotStarted, kProtectionServiceDisplayName);
    }
  }
  if (st.host.cluster != 0) {
    st.rebootNeeded |= plat::ini::GetInt(setupIni != nullptr ? setupIni : "", kCommonSection, "RebootNeeded", 0);
    if (Nvavag4mseRegister(1, st.rebootNeeded == 0 ? 1 : 0) != 0) {
      INSTALL_ERROR("Register Cluster Resource is not succeeded!\n");
      if (st.silent)
        InstallExportsFail(kMsgClusterResources);
      else
        report_msg_box(kMsgClusterResources, 0, st.caption.c_str(), st.window,
                       dlg::MB_OK | kInstallExportsIconExclamation, 0, nullptr);
    }
  }
  return st.rebootNeeded != 0 ? NVWSSAPI_REBOOT_NEEDED : NVWSSAPI_PROCEED_WO_REBOOT;
}

}  // namespace velmoran::setup
