#include "setup/vltsetup/plugin.h"

#include <cstring>
#include <string>

#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"
#include "platform/modules/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "setup/accounts/directories.h"
#include "setup/accounts/reporter.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "setup/vltsetup/database.h"
#include "setup/vltsetup/settings.h"
#include "setup/vltsetup/sql_prep.h"
#include "setup/vltsetup/wizard.h"
#include "standins/dialogs/dialogs.h"

namespace velmoran::vltsetup {

namespace {

#define PLUGIN_TRACE(...) NVTRACE(setup::kTraceModule, TRACE_INFO, 1, __VA_ARGS__)

constexpr size_t kSuiteNameChars = 253;

const setup::PluginString kStrings[] = {
    {kMsgNoTargetDir, "The target directory of the installation cannot be determined."},
    {kMsgNoProductIni, "The set-up INI names no product information file (ProductInformationIni)."},
    {kMsgNoPluginDll, "The product section names no plug-in (PlugInDLL) or no uninstall library (UnInstDll)."},
    {kMsgNoRollbackFile, "The rollback file name cannot be determined."},
    {kMsgNoProductRegKey, "The product section names no product registry key (ProductRegKey)."},
    {kMsgNoProductVersion, "The product section names no product version (ProductVersion)."},
    {kMsgNoSectionName, "The plug-in's section or the product section of the set-up INI cannot be determined."},
    {kMsgNoMediaPath, "The set-up INI names no set-up media path (SetupMediaPath)."},
    {kMsgVersionNotRegistered, "The product version cannot be registered."},
    {static_cast<uint32_t>(setup::AccountMessage::kDirectoryNotCreated),
     "The quarantine or log directory cannot be created."},
    {static_cast<uint32_t>(setup::AccountMessage::kQuarantineRightsNotSet),
     "The access rights of the quarantine directory cannot be set."},
    {static_cast<uint32_t>(setup::AccountMessage::kLogRightsNotSet),
     "The access rights of the log directory cannot be set."},
    {kMsgServiceNotInstalled, "The quarantine manager service cannot be installed."},
    {kMsgAgentPluginNotRegistered, "The quarantine manager cannot be registered as a management agent plug-in."},
    {kMsgRollbackNotOpened, "The rollback file cannot be opened."},
    {kMsgRollbackNotClosed, "The rollback file cannot be closed."},
    {kMsgEntryNotRemoved, "The product's uninstall entry cannot be removed."},
    {kMsgNoServiceRights, "The set-up has no right to install or remove services."},
    {kMsgServiceNotStopped, "The quarantine manager service cannot be stopped, or its state cannot be read."},
    {kMsgFilesNotRemoved, "The installed files cannot be removed."},
    {kMsgRegistryNotRemoved, "The installed registry entries cannot be removed."},
    {kMsgServicesNotRemoved, "The installed services cannot be removed."},
    {kMsgDatabaseNotCreated,
     "The quarantine manager cannot be registered as a service, its parameters cannot be written, or the quarantine "
     "database cannot be created."},
    {kMsgComFailed, "The database access components cannot be initialised."},
    {kMsgNoConnection, "The set-up cannot connect to the database server."},
    {kMsgLoginFailed, "The quarantine manager's database login or its rights cannot be set up."},
};

void StartTrace() {
  static bool started = false;
  if (started) return;
  started = true;
  DebugSetForm(TraceForm::Narrow);
  g_debugOutput.store(true);
  DebugSetLogFile((plat::WindowsDirectory() / "vltsetup.log").c_str(), "w");
  PLUGIN_TRACE("***** Start Logging *****\n");
}

std::string ModuleName() {
  static const char anchor = 0;
  const std::string full = plat::mod::ModuleFileName(plat::mod::ModuleOfAddress(&anchor));
  const std::string base(plat::BaseName(full));
  return base.empty() ? std::string(kDefaultSectionName) : base;
}

// The message of the first required key the contract found missing.
uint32_t MissingKeyMessage(const std::string& key) {
  if (key == "ProductSectionName") return kMsgNoSectionName;
  if (key == "ProductInformationIni") return kMsgNoProductIni;
  if (key == "SetupMediaPath") return kMsgNoMediaPath;
  if (key == "PlugInDLL" || key == "UnInstDll") return kMsgNoPluginDll;
  if (key == "RollbackFileName") return kMsgNoRollbackFile;
  if (key == "ProductRegKey") return kMsgNoProductRegKey;
  if (key == "ProductVersion") return kMsgNoProductVersion;
  return kMsgNoTargetDir;
}

bool LanguageFails() {
  const SetupState& st = State();
  setup::SetLastErrorText(strdup(kLanguageFailure), setup::Allocation::Malloc);
  if (!st.silent) dlg::MessageBoxStyled(st.caption, kLanguageFailure, dlg::MB_OK);
  return true;
}

}  // namespace

void UseOwnStrings() { setup::SetPluginStrings(kStrings, sizeof kStrings / sizeof kStrings[0]); }

int32_t IniFileSection(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) {
    const std::string name = ModuleName();
    const size_t n = std::min(name.size(), static_cast<size_t>(size) - 1);
    memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
  }
  return setup::NVWSSAPI_OK;
}

int32_t GetLastError(char* buffer, int32_t size) {
  setup::CopyLastError(buffer, size);
  return setup::NVWSSAPI_OK;
}

int32_t VerifyConflicts(int32_t silent, const char* setupIni, void* window) {
  StartTrace();
  UseOwnStrings();
  RemoveLeftPasswordFiles();
  SetupState& st = State();
  st.silent = silent != 0;
  st.window = window;
  st.setupIni = setupIni != nullptr ? setupIni : "";
  st.section = ModuleName();
  st.contract = setup::ReadSetupContract(st.setupIni, st.section);
  const setup::SetupContract& c = st.contract;
  if (c.installMode == 0 && c.missing.empty()) return setup::NVWSSAPI_OK;
  uint32_t failure = 0;
  if (!c.missing.empty()) {
    failure = MissingKeyMessage(c.missing);
  } else if (setup::GetTargetDir(st.setupIni.c_str(), c.productSectionName.c_str()) != 0) {
    failure = kMsgNoTargetDir;
  } else {
    char rollback[setup::kMaxPath] = {};
    if (setup::GetRollbackFileName(c.productInformationIni.c_str(), c.productSectionName.c_str(), rollback,
                                   sizeof rollback) != 0) {
      PLUGIN_TRACE("Can't get rollback file name.\n");
      failure = kMsgNoRollbackFile;
    } else {
      st.rollbackFile = rollback;
    }
  }
  st.rebootNeeded = c.rebootNeeded;
  st.caption = Field(c.suiteName.empty() ? c.plugInDll : c.suiteName, kSuiteNameChars) + " Setup";
  PLUGIN_TRACE("Uninstall plug-in name - %s\n", c.unInstDll.c_str());
  PLUGIN_TRACE("Product.ini path: %s\n", c.productInformationIni.c_str());
  PLUGIN_TRACE("Use LocalSystem account: %d\n", c.useLS);
  if (failure != 0) {
    setup::LoadErrorString(failure);
    return setup::NVWSSAPI_FAILED;
  }
  if (!st.isCluster) st.isCluster = [] { return setup::IsClusterNode(setup::OpenLocalCluster()); };
  st.cluster = st.isCluster();
  const std::string& section = c.plugInDll.empty() ? st.section : c.plugInDll;
  st.defaultSqlPassword = plat::ini::GetString(st.setupIni, section, kSqlUserPasswordKey, kDefaultSqlUserPassword);
  st.defaultVltPassword = plat::ini::GetString(st.setupIni, section, kVltPasswordKey, kDefaultVltLoginPassword);
  st.installerWaitSeconds = plat::ini::GetInt(st.setupIni, section, kInstallerWaitKey, kDefaultInstallerWaitSeconds);
  st.progressPauseMs = plat::ini::GetInt(st.setupIni, section, kProgressPauseKey, kDefaultProgressPauseMs);
  if (st.installerWaitSeconds <= 0) st.installerWaitSeconds = kDefaultInstallerWaitSeconds;
  if (st.progressPauseMs < 0) st.progressPauseMs = 0;
  GetNetworkShareSettings(st.setupIni);
  GetSqlExpressSettings();
  GetDatabaseSettings();
  GetDefaultSettings(st.setupIni);
  if (!initLangSupport()) return LanguageFails(), setup::NVWSSAPI_FAILED;
  std::string language = c.setupLanguage.empty() ? "eng" : c.setupLanguage;
  if (!setUserLanguageByName(kLanguageModuleName, language.c_str())) {
    if (plat::IEquals(language, "eng") || !setUserLanguageByName(kLanguageModuleName, "eng"))
      return LanguageFails(), setup::NVWSSAPI_FAILED;
  }
  return setup::NVWSSAPI_OK;
}

int32_t ShowWizard(void* window, int32_t direction) {
  SetupState& st = State();
  if (st.contract.installMode == 0) return setup::NVWSSAPI_OK;
  st.window = window;
  if (st.silent) {
    if (!st.provider.empty()) return setup::NVWSSAPI_OK;
    std::string errorText;
    return SelectSqlProvider(errorText, true) ? setup::NVWSSAPI_OK : setup::NVWSSAPI_CANCEL;
  }
  CreateWizard(direction);
  if (st.direction == 0) return setup::NVWSSAPI_BACK;
  if (st.direction == 2) return setup::NVWSSAPI_CANCEL;
  return setup::NVWSSAPI_OK;
}

int32_t TraceOnly(const char* exportName) {
  PLUGIN_TRACE("%s\n", exportName);
  return setup::NVWSSAPI_OK;
}

}  // namespace velmoran::vltsetup
