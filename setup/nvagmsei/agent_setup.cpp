#include "setup/nvagmsei/agent_setup.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/svc/svc.h"
#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"
#include "platform/host/host.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "setup/accounts/service_account.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/nvagmsei/agent_settings.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/customisation.h"
#include "setup/nvagmsei/messages.h"
#include "setup/nvagmsei/policy_tables.h"
#include "setup/nvagmsei/service_steps.h"
#include "setup/nvagmsei/wizard.h"
#include "standins/dialogs/dialogs.h"
#include "standins/exchange/infostore/vsapi.h"
#include "standins/exchange/store/ado.h"
#include "standins/setup-engine/nvisu/nvisu.h"

namespace velmoran::setup {

namespace {

#define AGENT_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)

constexpr unsigned kIconExclamation = 0x30;
constexpr int32_t kStopped = 1;
constexpr int32_t kRunning = 4;

// The message shown in a box (and kept as the last-error text); the answer.
int Box(uint32_t id, unsigned style) {
  return report_msg_box(id, 0, State().caption.c_str(), State().window, style | kIconExclamation, 0, nullptr);
}

int32_t Fail(uint32_t id, const char* insert = nullptr) {
  agent::SetLastErrorMessage(id, insert);
  return NVWSSAPI_FAILED;
}

bool Setting(const char* key) {
  const AgentState& st = State();
  return plat::ini::GetInt(st.setupIni, st.settingsSection, key, 0) == 1;
}

bool StartLanguage(const std::string& language) {
  if (!initLangSupport()) return false;
  if (setUserLanguageByName(kLanguageModule, language.c_str())) return true;
  return language != "eng" && setUserLanguageByName(kLanguageModule, "eng");
}

// Steps 6 to 18 of the check; the result.
int32_t CheckHost() {
  AgentState& st = State();
  if (GetTargetDir(st.setupIni.c_str(), st.productSection.c_str()) != 0) return Fail(kMsgNoTargetDir);
  AGENT_TRACE("Target directory [%s], common directory [%s]\n", TargetDir(), CommonDir());
  if (!Setting("DisableCheckOSVersion")) {
    plat::host::OsVersionInfo os;
    if (plat::host::GetVersionEx(os) != ERROR_SUCCESS) return Fail(kMsgNoWindowsVersion);
    if (os.major < 5 || (os.major == 5 && os.minor == 0 && os.servicePackMajor < 3)) return Fail(kMsgOldWindows);
    st.mibVersion = kAgentMibVersion;
  }
  if (!Setting("DisableCheckExchangeVersion") && !CheckExchangeVersion(st.host)) return NVWSSAPI_FAILED;
  st.host.cluster = isCluster(nullptr);
  if (st.host.cluster != 0 && st.host.exchangeMajor > kFirstExchangeMajor) {
    AGENT_TRACE("Exchange2010 has been detected.\n");
    AGENT_TRACE("Installation will be done as on stand-alone server.\n");
    st.host.cluster = 0;
  }
  if (!Setting("DisableCheckExchangeLibraries") &&
      !CheckExchangeInterfaces(st.host, st.caption, [] {
        // The data-access layer's Record object can be made.
        auto record = std::make_unique<exchange::ado::Record>();
        return HRESULT{0};
      }))
    return NVWSSAPI_FAILED;
  char oldVersion[kMaxVersionBytes + 1] = {};
  DetectAgentInstallType(st.setupIni, st.settingsSection, oldVersion, sizeof oldVersion, st.host);
  if (st.host.installType == itUpgrade && strstr(oldVersion, kUpgradableVersion) == nullptr)
    return Fail(kMsgOldAgentVersion);
  if (st.host.installType == itNew && CheckCompetitorVsapiDll() != nullptr) {
    // Shown even in an unattended installation: it needs the administrator.
    Box(kMsgCompetitor, dlg::MB_OK);
    return NVWSSAPI_CANCEL;
  }
  if (st.host.installType == itUpdate) {
    ZovConnection connection = nullptr;
    if (ZovInitialize(&connection, nullptr) != 0) {
      AGENT_TRACE("Unable to initialize NVAM/Policy interface\n");
    } else {
      PackScheduledTasks(connection, st.scheduledTasksPackage);
      ZovUninitialize(connection);
    }
  }
  if (!Setting("DisableReconfigQBVServices")) {
    std::vector<ServiceRow> rows;
    for (const char* name : kGatewayServices)
      rows.push_back({std::string("SYSTEM\\CurrentControlSet\\Services\\") + name, name});
    AccountDirectory directory;
    ServiceAccount account(directory);
    AGENT_TRACE("ReconfigureServices() returned %d\n", account.ReconfigureServices(rows, true));
  }
  int32_t installed = 0, state = 0;
  if (NVISU_IsServiceInstalled(0, kProtectionServiceName, &installed) != 0) return Fail(kMsgServiceUnreadable, kProtectionServiceDisplayName);
  st.stopAgentService = 0;
  if (installed != 0) {
    if (NVISU_GetServiceStatus(0, kProtectionServiceName, 0, &state) != 0)
      return Fail(kMsgServiceUnreadable, kProtectionServiceDisplayName);
    st.stopAgentService = state != kStopped ? 1 : 0;
  }
  if (NVISU_IsServiceInstalled(0, vsapi::kServiceName, &installed) != 0)
    return Fail(kMsgServiceUnreadable, vsapi::kServiceName);
  st.storeInstalled = installed != 0;
  if (!st.storeInstalled) {
    st.host.cluster = 0;
  } else {
    if (NVISU_GetServiceStatus(0, vsapi::kServiceName, 0, &st.storeState) != 0)
      return Fail(kMsgServiceUnreadable, vsapi::kServiceName);
    st.restartStore = st.host.cluster == 0 && st.host.installType != itNew && st.storeState != kStopped ? 1 : 0;
    FreeServiceContext(&st.storeContext);
    if (GetServiceContext(vsapi::kServiceName, &st.storeContext) != 0) return Fail(kMsgStoreContext, vsapi::kServiceName);
    if (st.storeState != kRunning && !st.silent && st.host.cluster == 0 &&
        Box(kMsgStoreNotRunning, dlg::MB_OKCANCEL) == dlg::IDCANCEL)
      return Fail(kMsgStoreCancelled);
  }
  st.rebootNeeded = plat::ini::GetInt(st.setupIni, st.settingsSection, "RebootNeeded", 0);
  return NVWSSAPI_OK;
}

}  // namespace

void PlugInIniFileSectionImpl(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  memset(buffer, 0, static_cast<size_t>(size));
  memcpy(buffer, kSettingsSectionName, std::min(sizeof kSettingsSectionName - 1, static_cast<size_t>(size)));
}

int32_t VerifyConflicts(int32_t silent, const char* setupIni, void* window) {
  AgentState& st = State();
  AGENT_TRACE("PlugInVerifyConflicts(%d, %s)\n", static_cast<int>(silent), setupIni != nullptr ? setupIni : "");
  st.silent = silent != 0;
  st.window = window;
  st.setupIni = setupIni != nullptr ? setupIni : "";
  st.setupLanguage = plat::ini::GetString(st.setupIni, kCommonSection, "SetupLanguage");
  if (st.setupLanguage.empty()) st.setupLanguage = "eng";
  if (!StartLanguage(st.setupLanguage)) {
    SetLastErrorText(strdup(kLanguageFailed), Allocation::Malloc);
    return NVWSSAPI_FAILED;
  }
  st.productIni = plat::ini::GetString(st.setupIni, kCommonSection, "ProductInformationIni");
  if (st.productIni.empty()) return Fail(kMsgNoProductIni);
  char section[kMaxPath] = {};
  if (GetSectionName(st.module, st.setupIni.c_str(), section, sizeof section, SectionForm::Product) != 0 ||
      section[0] == '\0')
    return Fail(kMsgNoProductSection);
  st.productSection = section;
  const std::string product = plat::MapPath(st.productIni).string();
  st.caption = plat::ini::GetString(product, "General", "SuiteName");
  if (st.caption.empty()) return Fail(kMsgNoSuiteName);
  st.uninstDll = plat::ini::GetString(product, st.productSection, "UnInstDll");
  st.settingsSection = plat::ini::GetString(product, st.productSection, "PlugInDLL");
  if (st.uninstDll.empty() || st.settingsSection.empty()) return Fail(kMsgNoPluginNames);
  st.productVersion = plat::ini::GetString(product, st.productSection, "ProductVersion");
  st.productBuild = plat::ini::GetString(product, st.productSection, "ProductBuild");
  PrepareNvmaLibrary(st.setupIni.c_str(), st.settingsSection.c_str(), "DisableCheckNVMAVersion");
  st.installMode = plat::ini::GetInt(st.setupIni, st.settingsSection, "InstallMode", 1);
  if (st.installMode == 0) return NVWSSAPI_OK;
  int32_t result = CheckHost();
  if (result == NVWSSAPI_OK && !st.defaultsLoaded) SetDefaultValues(st.setupIni.c_str());
  static const char* const kTypes[] = {"new", "upgrade", "update"};
  const char* competitor = CheckCompetitorVsapiDll();
  AGENT_TRACE("Verification: install type %s, Exchange %u.%u.%u, cluster %d, competitor %s;\n",
              kTypes[st.host.installType % 3], st.host.exchangeMajor, st.host.exchangeMinor, st.host.exchangeBuild,
              st.host.cluster, competitor != nullptr ? competitor : "none");
  return result;
}

int32_t ShowWizard(void* window, int32_t direction) {
  AgentState& st = State();
  if (st.installMode == 0 || st.silent) return direction != 0 ? NVWSSAPI_BACK : NVWSSAPI_OK;
  st.window = window;
  CreateAgentWizard(window, nullptr, direction, st.caption);
  if (WizardResult() == kWizardCancel) return NVWSSAPI_CANCEL;
  if (WizardResult() == kWizardBack) return NVWSSAPI_BACK;
  if (st.restartStore != 0 && Box(kMsgStopExchange, dlg::MB_OKCANCEL) == dlg::IDCANCEL) return NVWSSAPI_CANCEL;
  return NVWSSAPI_OK;
}

int32_t Initialize() {
  const AgentState& st = State();
  if (st.installMode == 0) return NVWSSAPI_OK;
  if (st.notificationAddress[0] == '\0') return Fail(kMsgNoNotificationAddress);
  if (st.workingDirectory[0] == '\0') return Fail(kMsgNoWorkingDirSetting);
  if (CreateDirectoryTreeChecked(st.workingDirectory, 0, 0) != 0) return Fail(kMsgWorkingDirNotMade, st.workingDirectory);
  if (st.primary.count == 0) return Fail(kMsgNoPrimaryServers);
  return NVWSSAPI_OK;
}

}  // namespace velmoran::setup
