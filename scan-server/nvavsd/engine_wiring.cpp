#include "scan-server/nvavsd/engine_wiring.h"

#include <cstring>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "scan-server/daemon/command_line.h"
#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "nvavsd";

int LoadEngines() {
  update_engine_settings();
  EngineLoadConfig config;  // modules in the program directory
  config.engineSelection = command_line_options().engines;
  config.setNoEngines = &set_no_engines;
  return load_emx_scanners(config);
}

void FillConfigInfo(scip::ServerConfigInfo& info) {
  // The module list changes only before the listener starts and after the
  // connections are joined.
  for (const auto& m : g_theScanners.modules()) {
    if (m->status() != kEngineStatusMalfunction) info.virusCheck = true;
    if (m->isOrvolantEngine() && m->status() != kEngineStatusMalfunction) info.vod = true;
  }
  if (FScanModule* spam = TheSpamScanner()) {
    info.spamScannerExists = true;
    if (spam->status() == kEngineStatusWorking) {
      info.spamCheck = true;
      info.spamRulebaseVersion = spam->versionText();
    }
  }
  if (info.vod) info.spamCheck = true;
}

}  // namespace

EngineSettings engine_settings_from(const CSettings& settings) {
  SettingsValues v = settings.snapshot();
  EngineSettings e;
  if (settings.engineCount() > 0) {
    size_t count = 0;
    const BuiltInEngineRow* engines = BuiltInEngineTable(&count);
    for (size_t i = 0; i < count; ++i) {
      const int32_t id = engines[i].id;
      EngineSetting& s = e.engines[id];
      s.name = settings.getNameById(id);
      s.priority = settings.getEnginePriorityById(id);
      s.enabled = settings.getEngineStatus(id) != 0;
      s.customSettings = settings.getEngineCustomSettings(id);
      s.excludedExtensions = settings.getEngineExcludedExtensions(id);
    }
  }
  e.actionOnEngineMalfunction = v.actionOnEngineMalfunction;
  e.checkFilesInWhiteList = v.checkFilesInWhiteList;
  e.maxRar3Handles = v.maxRar3Handles;
  e.workDirectory = settings.getWorkingDirectory();
  e.spamScannerInstances = v.spamScannerInstances;
  e.maxSpamMailSize = v.maxSpamMailSize;
  e.maxFilesBeforeSpamScannerReload = v.maxFilesBeforeSpamScannerReload;
  e.useProxyServer = v.useProxyServer != 0;
  e.proxyServerAddress = v.proxyServerAddress;
  e.proxyServerPort = v.proxyServerPort;
  e.proxyAuthentication = v.proxyAuthentication;
  e.proxyUserName = v.proxyUserName;
  e.proxyUserDomain = v.proxyUserDomain;
  e.proxyUserPassword = v.proxyUserPassword;
  return e;
}

void update_engine_settings() {
  if (g_theSettings == nullptr) return;
  SetEngineSettings(engine_settings_from(*g_theSettings));
  if (g_theScanners.empty()) return;
  NVTRACE(kModule, TRACE_INFO, 1, "Passing the settings to the scan engines...\n");
  set_no_engines(passSettingsToModules() == 0);
}

void AddEngines(DaemonExtensions& extensions, std::function<void(const std::string&, const std::string&)> quarantine) {
  EngineHooks hooks;
  hooks.stopRequested = &stop_requested;
  hooks.alert = &noqueue::report_event_list;
  hooks.quarantine = std::move(quarantine);
  SetEngineHooks(hooks);
  extensions.loadEngines = &LoadEngines;
  extensions.unloadEngines = [] { unload_emx_scanners(); };
  extensions.settingsRead = &update_engine_settings;
  extensions.configInfo = &FillConfigInfo;
}

}  // namespace nvavsd
