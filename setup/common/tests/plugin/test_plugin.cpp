// libsetup_test_plugin.so: a set-up plug-in of the tests' own. It follows
// the set-up protocol with the shared helper library: it reads the set-up
// INI contract, runs a one-page wizard, installs a service, registry
// entries, a folder, a file and an access entry under uninstall logging and
// removes them again through the rollback log, Pre/Un/Post in one load.
// Keys of its own in its set-up INI section: "FailAt" (an export that
// answers 1 with a 300-character last-error text), "ServicePassword".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "standins/dialogs/dialogs.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace su = velmoran::setup;

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kSection[] = "TESTPLUGIN";
constexpr char kProductName[] = "Norvane Test Product";
constexpr char kServiceName[] = "Norvane Test Service";
constexpr uint32_t kMsgNoProductIni = 2;
constexpr uint32_t kMsgMissingKey = 3;
constexpr uint32_t kMsgFailed = 4;
constexpr uint32_t kMsgNotPreUninstalled = 5;
const su::PluginString kStrings[] = {
    {kMsgNoProductIni, "The set-up INI names no product information file."},
    {kMsgMissingKey, "A required set-up key is missing."},
    {kMsgFailed,
     "The step failed as asked. 0123456789012345678901234567890123456789012345678901234567890123456789012345678901"
     "234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0123456789012345678901234567890123456789012345678901234567890123456789 end of text"},
    {kMsgNotPreUninstalled, "PlugInPreUnInstall did not run in this load."},
};

struct State {
  std::string ini;
  su::SetupContract contract;
  bool silent = false;
  std::string failAt, password;
  std::string rollback;  // set by PlugInPreUnInstall
  bool preUninstalled = false;
} g;

void StartTrace() {
  static bool started = false;
  if (started) return;
  started = true;
  DebugSetForm(TraceForm::Narrow);
  g_debugOutput.store(true);
  DebugSetLogFile((plat::WindowsDirectory() / "testplugin.log").c_str(), "a");
}

bool Fails(const char* exportName) {
  if (g.failAt != exportName) return false;
  su::LoadErrorString(kMsgFailed);
  NVTRACE(su::kTraceModule, TRACE_ERROR, 1, "%s fails as asked", exportName);
  return true;
}

bool Skip() { return g.contract.installMode == 0; }

}  // namespace

// Declared first: the exports have no header of their own.
PLUGIN_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size);
PLUGIN_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size);
PLUGIN_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void* window);
PLUGIN_EXPORT int32_t PlugInShowWizard(int32_t, void* window, int32_t direction);
PLUGIN_EXPORT int32_t PlugInRemoveConflicts(const char* setupIni);
PLUGIN_EXPORT int32_t PlugInInitialize();
PLUGIN_EXPORT int32_t PlugInPreInstall();
PLUGIN_EXPORT int32_t PlugInInstall(const char* setupIni);
PLUGIN_EXPORT int32_t PlugInPostInstall();
PLUGIN_EXPORT int32_t PlugInPostInstallRestart(const char* setupIni);
PLUGIN_EXPORT int32_t PlugInPreUnInstall(void* window, const char* rollbackFile);
PLUGIN_EXPORT int32_t PlugInUnInstall(void* window, const char* rollbackFile);
PLUGIN_EXPORT int32_t PlugInPostUnInstall(void* window, const char* rollbackFile);

PLUGIN_EXPORT int32_t PlugInIniFileSection(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) {
    strncpy(buffer, kSection, static_cast<size_t>(size) - 1);
    buffer[size - 1] = '\0';
  }
  return su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInGetLastError(char* buffer, int32_t size) {
  su::CopyLastError(buffer, size);
  return su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInVerifyConflicts(int32_t silent, const char* setupIni, void*) {
  StartTrace();
  su::SetPluginStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  g.ini = setupIni != nullptr ? setupIni : "";
  g.silent = silent != 0;
  g.contract = su::ReadSetupContract(g.ini, kSection);
  if (Skip()) return su::NVWSSAPI_OK;
  g.failAt = plat::ini::GetString(g.ini, kSection, "FailAt");
  g.password = plat::ini::GetString(g.ini, kSection, "ServicePassword");
  NVTRACE(su::kTraceModule, TRACE_INFO, 1, "service password %s", su::TracedSecret(g.password.c_str()));
  if (g.contract.missing == "ProductInformationIni") {
    su::LoadErrorString(kMsgNoProductIni);
    return su::NVWSSAPI_FAILED;
  }
  if (!g.contract.missing.empty()) {
    su::LoadErrorString(kMsgMissingKey);
    return su::NVWSSAPI_FAILED;
  }
  return Fails("PlugInVerifyConflicts") ? su::NVWSSAPI_FAILED : su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInShowWizard(int32_t, void*, int32_t) {
  if (Skip() || g.silent) return su::NVWSSAPI_OK;
  dlg::Dialog page{1, "Test product: service account", {{1001, "Service password", false}}};
  dlg::DialogOwner owner;
  dlg::Answer a = dlg::DialogBox(page, owner);
  if (a.command == dlg::IDWIZBACK) return su::NVWSSAPI_BACK;  // back on the first page
  if (a.command != dlg::IDWIZNEXT && a.command != dlg::IDWIZFINISH) return su::NVWSSAPI_CANCEL;
  g.password = a.Value(1001, g.password);
  return su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInRemoveConflicts(const char*) {
  if (Skip()) return su::NVWSSAPI_OK;
  return Fails("PlugInRemoveConflicts") ? su::NVWSSAPI_FAILED : su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInInitialize() {
  if (Skip()) return su::NVWSSAPI_OK;
  NVTRACE(su::kTraceModule, TRACE_INFO, 1, "PlugInInitialize");
  return Fails("PlugInInitialize") ? su::NVWSSAPI_FAILED : su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInPreInstall() {
  if (Skip()) return su::NVWSSAPI_OK;
  return Fails("PlugInPreInstall") ? su::NVWSSAPI_FAILED : su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInInstall(const char*) {
  if (Skip()) return su::NVWSSAPI_OK;
  if (Fails("PlugInInstall")) return su::NVWSSAPI_FAILED;
  const auto& c = g.contract;
  char rollback[su::kMaxPath];
  if (su::GetTargetDir(g.ini.c_str(), c.productSectionName.c_str()) != 0 || !su::CreateDirectoryTree(su::TargetDir()) ||
      su::GetRollbackFileName(c.productInformationIni.c_str(), c.productSectionName.c_str(), rollback,
                              sizeof rollback) != 0) {
    su::LoadErrorString(kMsgMissingKey);
    return su::NVWSSAPI_FAILED;
  }
  std::string target = su::TargetDir();
  std::string program = target + "testsvc";
  NVTRACE(su::kTraceModule, TRACE_INFO, 1, "installing with account .\\testsvc password %s",
          su::TracedSecret(g.password.c_str()));
  bool ok = NVISU_StartUninstallLogging(rollback, c.unInstDll.c_str()) == 0 &&
            NVISU_CreateDirectory((target + "Data").c_str()) == 0 &&
            su::CopySetupFile((c.setupMediaPath + "\\testsvc").c_str(), program.c_str()) &&
            NVISU_InstallService(0, kServiceName, "Norvane Test Service", 0x10, 3, program.c_str(), nullptr,
                                 ".\\testsvc", g.password.c_str(), 1) == 0 &&
            NVISU_ChangeServiceConfig2(0, kServiceName, 1, "A service of the tests") == 0 &&
            su::CreateRegistryEntry("HKEY_LOCAL_MACHINE", "SOFTWARE\\Quillet\\Norvane\\Test", "InstallDir",
                                    target.c_str(), 1) == 0 &&
            su::CreateRegistryEntry("HKEY_LOCAL_MACHINE", "SOFTWARE\\Quillet\\Norvane\\Test", "Port", "2525", 4) == 0 &&
            NVISU_SetFileSecurityRid((target + "Data").c_str(), 545, 0, 0x1200A9, 3, 1) == 0 &&
            NVISU_SetProductVersion(c.productVersion.c_str(), c.productRegKey.c_str()) == 0 &&
            su::CreateRegistryEntry("HKEY_LOCAL_MACHINE", (std::string(su::kUninstallKey) + "\\" + kProductName).c_str(),
                                    "UninstallString", ("uninst.exe -f\"" + target + "uninst.ini\"").c_str(), 1) == 0 &&
            su::CreateRegistryEntry("HKEY_LOCAL_MACHINE", (std::string(su::kUninstallKey) + "\\" + kProductName).c_str(),
                                    "RollbackFileName", c.rollbackFileName.c_str(), 1) == 0 &&
            NVISU_SetCustomUnInstallString("ServiceAccount", ".\\testsvc") == 0;
  NVISU_StopUninstallLogging();
  if (!ok) {
    char text[NVISU_MAX_ERROR];
    NVISU_GetLastErrorMessage(text, sizeof text);
    char* copy = strdup(text);
    su::SetLastErrorText(copy, su::Allocation::Malloc);
    return su::NVWSSAPI_FAILED;
  }
  return su::NVWSSAPI_OK;
}

PLUGIN_EXPORT int32_t PlugInPostInstall() {
  if (Skip()) return su::NVWSSAPI_OK;
  if (Fails("PlugInPostInstall")) return su::NVWSSAPI_FAILED;
  return g.contract.rebootNeeded != 0 ? su::NVWSSAPI_REBOOT_NEEDED : su::NVWSSAPI_PROCEED_WO_REBOOT;
}

PLUGIN_EXPORT int32_t PlugInPostInstallRestart(const char*) {
  if (Skip()) return su::NVWSSAPI_PROCEED_WO_REBOOT;
  return g.contract.rebootNeeded != 0 ? su::NVWSSAPI_REBOOT_NEEDED : su::NVWSSAPI_PROCEED_WO_REBOOT;
}

PLUGIN_EXPORT int32_t PlugInPreUnInstall(void*, const char* rollbackFile) {
  StartTrace();
  su::SetPluginStrings(kStrings, sizeof kStrings / sizeof kStrings[0]);
  int32_t rights = 0;
  if (NVISU_DelayLoadInitialize() != 0 || NVISU_HaveInstallServiceRights(0, &rights) != 0) return -1;
  g.rollback = rollbackFile != nullptr ? rollbackFile : "";
  if (NVISU_OpenRollBackLog(g.rollback.c_str()) != 0) return 1;
  int32_t state = 0;
  if (NVISU_GetServiceStatus(0, kServiceName, 0, &state) == 0 && state == 4 && NVISU_StopService(0, kServiceName) != 0)
    return 1;
  g.preUninstalled = true;
  return 0;
}

PLUGIN_EXPORT int32_t PlugInUnInstall(void*, const char*) {
  if (!g.preUninstalled) {
    su::LoadErrorString(kMsgNotPreUninstalled);
    return 1;
  }
  for (int32_t kind : {NVISU_UNINSTALL_SERVICE, NVISU_UNINSTALL_REGISTRY, NVISU_UNINSTALL_FILES})
    if (NVISU_PerformUnInstall(kind) != 0) return 1;
  return 0;
}

PLUGIN_EXPORT int32_t PlugInPostUnInstall(void*, const char*) {
  if (!g.preUninstalled) return 1;
  NVISU_CloseRollBackLog();
  su::RemoveUninstallEntry(kProductName);
  std::string path = plat::MapPath(g.rollback).string();
  unlink(path.c_str());
  rmdir(plat::MapPath(su::GetDirectoryOfPath(g.rollback.c_str())).c_str());
  return 0;
}

PLUGIN_EXPORT int32_t UninstInitialize(void* window, int32_t, int32_t) __asm__("_UninstInitialize");
PLUGIN_EXPORT int32_t UninstInitialize(void* window, int32_t, int32_t) {
  char rollback[su::kMaxPath];
  if (su::GetRollbackFileName(kProductName, rollback, sizeof rollback) != 0) return -1;
  return PlugInPreUnInstall(window, rollback) == 0 ? 0 : -1;
}

PLUGIN_EXPORT int32_t UninstUnInitialize(void* window, int32_t, int32_t) __asm__("_UninstUnInitialize");
PLUGIN_EXPORT int32_t UninstUnInitialize(void* window, int32_t, int32_t) {
  if (PlugInUnInstall(window, g.rollback.c_str()) != 0) return -1;
  return PlugInPostUnInstall(window, g.rollback.c_str()) == 0 ? 0 : -1;
}
