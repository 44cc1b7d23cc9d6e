#include "scan-server/nvavsd/engine_wiring.h"

#include <cstring>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "scan-server/daemon/command_line.h"
#include "scan-server/daemon/server.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/nvavsd/statistics_wiring.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "nvavsd";

int LoadEngines() {
  update_engine_settings();
  // Scratch files of a run that was killed go before any scan makes new ones.
  RemoveEngineScratchLeftovers(GetEngineSettings().workDirectory);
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
  CopyProxySettings(v, e);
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
  // Statistics: the engines count into them from loading on.
  hooks.engineState = [](int32_t id, int32_t state) {
    if (CStatistics* s = server_statistics()) s->setEngineStatus(id, state);
  };
  hooks.engineInfo = [](int32_t id, const std::string& version, uint32_t dbDate) {
    if (CStatistics* s = server_statistics()) {
      s->setEngineVersion(id, version);
      if (dbDate != 0) s->setEngineDatabaseDate(id, dbDate);
    }
  };
  hooks.lastInfection = [](int32_t id, const std::string& name, uint32_t result, bool addToTopX) {
    if (CStatistics* s = server_statistics()) s->updateLastInfectionStats(id, name, result, addToTopX);
  };
  hooks.engineScanned = [](int32_t id) {
    if (CStatistics* s = server_statistics()) s->incrementEngineProcessedFiles(id);
  };
  hooks.scanEvent = [] {
    if (CStatistics* s = server_statistics()) s->incrementNumScanEvents();
  };
  hooks.spamScannerStatus = [](int32_t status, const std::string& version) {
    if (CStatistics* s = server_statistics()) {
      s->setSpamScannerStatus(status);
      if (!version.empty()) s->setSpamScannerVersion(version);
    }
  };
  SetEngineHooks(hooks);
  extensions.loadEngines = &LoadEngines;
  extensions.unloadEngines = [] { unload_emx_scanners(); };
  extensions.settingsRead = &update_engine_settings;
  extensions.basicSettingsChanged = [] {
    if (g_theSettings != nullptr) SetEngineSettings(engine_settings_from(*g_theSettings));
  };
  extensions.workDirectoryChanged = [] {
    // The modules' settings strings name the work directory.
    if (g_theSettings != nullptr) SetEngineSettings(engine_settings_from(*g_theSettings));
    for (auto& m : g_theScanners.modules()) {
      m->setCustomSettings(nullptr);
      m->passScratchFolder();
    }
  };
  // Runs after basicSettingsChanged has handed on the proxy values.
  extensions.spamProxyChanged = &update_spam_scanner_settings;
  extensions.configInfo = &FillConfigInfo;
}

}  // namespace nvavsd
