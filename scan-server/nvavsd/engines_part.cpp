#include "scan-server/nvavsd/engines_part.h"

#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"
#include "scan-server/daemon/command_line.h"
#include "scan-server/daemon/settings.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/nvavsd/cleaners_part.h"
#include "scan-server/nvavsd/statistics_part.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "nvavsd";

// Gives the engine layer the current server settings; loaded modules take
// them at once (the no-engines event follows whether any still works).
void UpdateEngineSettings() {
  if (g_theSettings == nullptr) return;
  SetEngineSettings(engine_settings_from(*g_theSettings));
  if (g_theScanners.empty()) return;
  NVTRACE(kModule, TRACE_INFO, 1, "Passing the settings to the scan engines...\n");
  set_no_engines(passSettingsToModules() == 0);
}

// The engine layer's settings only, for the modules to take when they next
// ask.
void StoreEngineSettings() {
  if (g_theSettings != nullptr) SetEngineSettings(engine_settings_from(*g_theSettings));
}

EngineHooks Hooks(StatisticsPart& statistics, CleanersPart& quarantine) {
  EngineHooks hooks;
  hooks.stopRequested = &stop_requested;
  hooks.alert = &noqueue::report_event_list;
  // Objects the engines could not scan go where the transactions put theirs.
  hooks.quarantine = [&quarantine](const EngineQuarantineItem& from) {
    QuarantineItem item;
    item.dataName = from.objectName;  // a work file, or an in-memory object's pseudo name
    item.objectName = from.objectName;
    item.reasonText = from.reason;
    item.source = from.sender;
    item.destination = from.recipients;
    item.contentType = from.protocol;
    quarantine.quarantine(item);
  };
  // Statistics: the engines count into them from loading on.
  hooks.engineState = [&statistics](int32_t id, int32_t state) {
    if (CStatistics* s = statistics.get()) s->setEngineStatus(id, state);
  };
  hooks.engineInfo = [&statistics](int32_t id, const std::string& version, uint32_t dbDate) {
    if (CStatistics* s = statistics.get()) {
      s->setEngineVersion(id, version);
      if (dbDate != 0) s->setEngineDatabaseDate(id, dbDate);
    }
  };
  hooks.lastInfection = [&statistics](int32_t id, const std::string& name, uint32_t result, bool addToTopX) {
    if (CStatistics* s = statistics.get()) s->updateLastInfectionStats(id, name, result, addToTopX);
  };
  hooks.engineScanned = [&statistics](int32_t id) {
    if (CStatistics* s = statistics.get()) s->incrementEngineProcessedFiles(id);
  };
  hooks.scanEvent = [&statistics] {
    if (CStatistics* s = statistics.get()) s->incrementNumScanEvents();
  };
  hooks.spamScannerStatus = [&statistics](int32_t status, const std::string& version) {
    if (CStatistics* s = statistics.get()) {
      s->setSpamScannerStatus(status);
      if (!version.empty()) s->setSpamScannerVersion(version);
    }
  };
  return hooks;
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
  e.workDirFreeSpaceLimit = static_cast<uint64_t>(v.workDirFreeSpaceLimit) << 20;
  e.spamScannerInstances = v.spamScannerInstances;
  e.maxSpamMailSize = v.maxSpamMailSize;
  e.maxFilesBeforeSpamScannerReload = v.maxFilesBeforeSpamScannerReload;
  CopyProxySettings(v, e);
  return e;
}

void EnginesPart::settingsRead() { UpdateEngineSettings(); }

bool EnginesPart::load() {
  SetEngineHooks(Hooks(m_statistics, m_quarantine));
  UpdateEngineSettings();
  // The server's own scratch folder, held from here to the stop; what a
  // killed run left goes before any scan makes new files.
  TakeEngineScratchFolder(GetEngineSettings().workDirectory);
  EngineLoadConfig config;  // modules in the program directory
  config.engineSelection = command_line_options().engines;
  config.setNoEngines = &set_no_engines;
  // Before the first completed start-up a missing Tervel module is no news.
  if (CStatistics* s = m_statistics.get()) config.statisticsStartTime = static_cast<uint32_t>(s->startTime());
  if (load_emx_scanners(config) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Couldn't load anti-virus scanners\n");
    unload_emx_scanners();  // the modules loaded before the failure
    return false;
  }
  return true;
}

void EnginesPart::unload() {
  unload_emx_scanners();
  ReleaseEngineScratchFolder();
}

std::vector<velmoran::program::PolicyOid> EnginesPart::policyOids() const {
  return velmoran::program::DeclaredOids(
      kServerPolicyTable, kBasicSettingsRead | kScanningSettingsRead | kWorkDirectoryRead | kSpamProxyChanged);
}

void EnginesPart::policyChanged(const std::vector<std::string>& oids) {
  const uint32_t changes = ServerChangesOf(oids);
  if (changes & kBasicSettingsRead) StoreEngineSettings();
  if (changes & kScanningSettingsRead) UpdateEngineSettings();
  if (changes & kWorkDirectoryRead) {
    // The modules' settings strings name the work directory; the scratch
    // folder moves there, and the old one goes once every module has moved.
    StoreEngineSettings();
    TakeEngineScratchFolder(GetEngineSettings().workDirectory);
    for (auto& m : g_theScanners.modules()) {
      m->setCustomSettings(nullptr);
      m->passScratchFolder();
    }
    LetGoOfEarlierEngineScratchFolders();
  }
  // After the basic settings above have handed on the proxy values.
  if (changes & kSpamProxyChanged) update_spam_scanner_settings();
}

void EnginesPart::configInfo(scip::ServerConfigInfo& info) const {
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

}  // namespace nvavsd
