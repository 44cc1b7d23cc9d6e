#include "scan-server/engines/engine_loading.h"

#include <strings.h>

#include <cstdio>
#include <memory>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scan_module.h"

namespace nvavsd {
namespace {

constexpr const char* kEngineLoadingModule = "emxload";

const BuiltInEngineRow kEngines[] = {
    {'h', "libnvepx32.so", kEngineIdTervel, "Norvane Tervel", 200, ""},
    {'g', "libnvdvx.so", kEngineIdDuovex, "Norvane Duovex", 50, ""},
};

std::unique_ptr<FScanModule> g_spamScanner;
// Its list file, named in its settings string.
std::string g_spamListFile;

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

std::string ErrorTextFor(const FScanModule& m) {
  std::string err = m.lastError();
  for (size_t at; (at = err.find("%1")) != std::string::npos;) err.replace(at, 2, m.path());
  return err;
}

void EngineState(int32_t id, int32_t state) {
  EngineHooks hooks = GetEngineHooks();
  if (hooks.engineState) hooks.engineState(id, state);
}

void SpamStatus(int32_t status, const std::string& version) {
  EngineHooks hooks = GetEngineHooks();
  if (hooks.spamScannerStatus) hooks.spamScannerStatus(status, version);
}

}  // namespace

const BuiltInEngineRow* BuiltInEngineTable(size_t* count) {
  if (count) *count = sizeof(kEngines) / sizeof(kEngines[0]);
  return kEngines;
}

std::string BuiltInEngineName(int32_t id) {
  if (id == kEngineIdSpamScanner) return "Norvane Spam Control";
  for (const BuiltInEngineRow& row : kEngines)
    if (row.id == id) return row.name;
  return {};
}

int32_t EnginePriorityById(int32_t id) {
  EngineSettings s = GetEngineSettings();
  auto it = s.engines.find(id);
  if (it != s.engines.end()) return it->second.priority;
  for (const BuiltInEngineRow& row : kEngines)
    if (row.id == id) return row.priority;
  return 0;
}

int load_emx_scanners(const EngineLoadConfig& config) {
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "load_emx_scanners()\n");
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Initializing File Management Library\n");
  fmlcache_init();
  IFileFramework& fm = theFileFramework();
  if (!fm.initialize(theFmFileIoTable())) {
    NVTRACE(kEngineLoadingModule, TRACE_ERROR, 1, "File Management intialization failed.\n");
    return -1;
  }
  fm.setOption(5, 0x10000);
  fm.setOption(4, -1);
  if (!fm.setOption(9, GetEngineSettings().maxRar3Handles))
    NVTRACE(kEngineLoadingModule, TRACE_ERROR, 1, "fmSetOption(FM_OPTION_RAR30_MAX_FILE_HANDLES) failed\n");

  const std::string programDir = WithSlash(config.programDirectory.empty() ? plat::ExecutableDir()
                                                                           : config.programDirectory);
  if (config.setInUseDirs) config.setInUseDirs(programDir, programDir + kOrvolantSubdir);

  for (const BuiltInEngineRow& row : kEngines) {
    if (EngineStopRequested()) {
      NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Got signal to die\n");
      return -1;
    }
    if (!config.engineSelection.empty() && config.engineSelection.find(row.letter) == std::string::npos) continue;
    std::string path = (row.id == kEngineIdOrvolant ? programDir + kOrvolantSubdir : programDir) + row.moduleFile;
    if (path.size() > MAX_PATH) continue;
    auto module = std::make_unique<FScanModule>(path, row.id, row.name);
    if (!module->load(true)) {
      if (!(row.id == kEngineIdTervel && config.statisticsStartTime == 0))
        RaiseEngineAlert(alerts::kEngineNotLoaded, {EngineNameById(row.id, row.name), path, ErrorTextFor(*module)});
      module->setStatus(kEngineStatusMalfunction);
      EngineState(row.id, kEngineStateFailed);
    } else if (module->initialize(true)) {
      std::printf("virus scanner: %s, %s, %s\n", module->displayName().c_str(), module->versionText().c_str(),
                  module->vendor().c_str());
      std::fflush(stdout);
    } else {
      RaiseEngineAlert(alerts::kEngineNotLoaded, {EngineNameById(row.id, row.name), path, "EMX initialization was unsuccessful."});
      module->setStatus(kEngineStatusMalfunction);
      EngineState(row.id, kEngineStateFailed);
      module->unload(true);
    }
    if (!g_theScanners.insert_engine_by_priority(std::move(module)))
      NVTRACE(kEngineLoadingModule, TRACE_ERROR, 1, "Can't add a scanner into the list.\n");
  }
  if (EngineStopRequested()) {
    NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Got signal to die\n");
    return -1;
  }
  if (g_theScanners.empty() || passSettingsToModules() == 0) {
    if (config.setNoEngines) config.setNoEngines(true);
    RaiseEngineAlert(alerts::kNoVirusScanning, {"Virus scanning cannot be performed."});
  }
  return load_spam_scanner(config) == -1 ? -1 : 0;
}

int passSettingsToModules() {
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "passSettingsToModules()\n");
  if (g_theScanners.empty()) {
    NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "No scan engines\n");
    return 0;
  }
  int working = 0;
  for (auto& m : g_theScanners.modules()) {
    m->updateExcludedExtensions();
    m->setCustomSettings(nullptr);
    m->passScratchFolder();
    if (m->getReportedScanningStatus(true))
      NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "getReportedScanningStatus TRUE\n");
    else
      NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "getReportedScanningStatus returned FALSE\n");
    uint32_t st = m->status();
    EngineState(m->engineId(), st == kEngineStatusWorking    ? kEngineStateWorking
                               : st == kEngineStatusDisabled ? kEngineStateDisabled
                                                             : kEngineStateFailed);
    if (st == kEngineStatusWorking) ++working;
  }
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Available %d scan engines\n", working);
  return working;
}

int unload_emx_scanners() {
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "unload_emx_scanners()\n");
  auto& list = g_theScanners.modules();
  while (!list.empty()) {
    std::unique_ptr<FScanModule> m = std::move(list.front());
    list.pop_front();
    NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Unloading %s(%d)...\n", m->displayName().c_str(),
            static_cast<int>(m->engineId()));
    m->joinReload();
    m->unload(true);
    EngineState(m->engineId(), kEngineStateFailed);
  }
  unload_spam_scanner();
  fmlcache_term();
  theFileFramework().terminate();
  return 0;
}

void get_spamscanner_customsettings(std::string& out, const std::string& listFile) {
  EngineSettings s = GetEngineSettings();
  char first[1024];
  std::snprintf(first, sizeof(first), "instances=%u; maxsize=%u; reports=5; bwfile=\"%s\"; NoReloadAfterScans=%u; ",
                s.spamScannerInstances, s.maxSpamMailSize, listFile.c_str(), s.maxFilesBeforeSpamScannerReload);
  out = first;
  bool useProxy = s.useProxyServer;
  if (useProxy && s.proxyServerAddress.empty()) {
    NVTRACE(kEngineLoadingModule, TRACE_WARNING, 2, "ProxyServerAddress isn't specified...\n");
    useProxy = false;
  }
  out += "http_proxyaddress=" + (useProxy ? s.proxyServerAddress : std::string());
  out += "; http_proxyport=" + (useProxy ? std::to_string(s.proxyServerPort) : std::string());
  if (!useProxy) return;
  if (strcasecmp(s.proxyAuthentication.c_str(), "NoAuth") == 0) {
    out += "; http_proxyauth=" + s.proxyAuthentication;
    return;
  }
  if (!s.proxyUserName.empty() && !s.proxyUserDomain.empty() && !s.proxyUserPassword.empty()) {
    out += "; http_proxyauth=" + s.proxyAuthentication;
    out += "; http_proxyusername=\"" + s.proxyUserName + "\"";
    out += "; http_proxyuserdomain=\"" + s.proxyUserDomain + "\"";
    out += "; http_proxyuserpassword=\"" + s.proxyUserPassword + "\"";
  } else {
    out += "; http_proxyauth=NoAuth";
    NVTRACE(kEngineLoadingModule, TRACE_WARNING, 2, "ANONYMOUS proxy access...\n");
  }
}

int load_spam_scanner(const EngineLoadConfig& config) {
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "load_spam_scanner()\n");
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Check whether the spam scanner is installed...\n");
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kSpamScannerKey, key) != ERROR_SUCCESS) {
    NVTRACE(kEngineLoadingModule, TRACE_WARNING, 2, "Spam scanner's registry key is not found\n");
    SpamStatus(0, {});
    return 0;
  }
  std::string dir;
  DWORD type = 0;
  std::string valueName;
  LONG rc = key.GetString("InstallationDirectory", dir);
  {
    // Only a REG_SZ value names the directory.
    std::vector<uint8_t> raw;
    for (DWORD i = 0; rc == ERROR_SUCCESS && key.EnumValue(i, valueName, &type, &raw) == ERROR_SUCCESS; ++i) {
      if (strcasecmp(valueName.c_str(), "InstallationDirectory") == 0) {
        if (type != plat::reg::REG_SZ) rc = ERROR_INVALID_DATA;
        break;
      }
    }
  }
  if (rc != ERROR_SUCCESS || dir.size() > MAX_PATH) {
    NVTRACE(kEngineLoadingModule, TRACE_ERROR, 1, "Failed reading %s. Error: %ld\n", "InstallationDirectory",
            static_cast<long>(rc));
    return 0;
  }
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Spam scanner has found installed in '%s' directory\n", dir.c_str());
  std::string mapped = WithSlash(plat::MapPath(dir).string());
  if (config.setSpamInUseDir) config.setSpamInUseDir(mapped);
  std::string listFile = mapped + kSpamScannerListFile;
  std::string path = mapped + kSpamScannerModule;
  if (EngineStopRequested()) {
    NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Got signal to die\n");
    return -1;
  }
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Loading '%s'...\n", path.c_str());
  auto module = std::make_unique<FScanModule>(path, kEngineIdSpamScanner, "Norvane Spam Control");
  const std::string name = EngineNameById(kEngineIdSpamScanner, "Norvane Spam Control");
  if (!module->load(true)) {
    NVTRACE(kEngineLoadingModule, TRACE_ERROR, 1, "Failed to load the spam scanner\n");
    RaiseEngineAlert(alerts::kEngineNotLoaded, {name, path, ErrorTextFor(*module)});
  } else {
    std::string settings;
    get_spamscanner_customsettings(settings, listFile);
    module->setCustomSettings(settings.c_str());
    if (!module->initialize(true)) {
      NVTRACE(kEngineLoadingModule, TRACE_ERROR, 1, "Failed to initialize the spam scanner\n");
      RaiseEngineAlert(alerts::kEngineNotLoaded, {name, path, "EMX initialization was unsuccessful."});
    } else {
      module->getModuleInfo(true);
      module->setStatus(kEngineStatusWorking);
      std::printf("spam scanner: %s, %s, %s\n", module->displayName().c_str(), module->versionText().c_str(),
                  module->vendor().c_str());
      std::fflush(stdout);
      SpamStatus(3, module->versionText());
      g_spamListFile = listFile;
      g_spamScanner = std::move(module);
      return 0;
    }
  }
  SpamStatus(1, {});
  return 0;
}

void unload_spam_scanner() {
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "unload_spam_scanner()\n");
  if (!g_spamScanner) return;
  NVTRACE(kEngineLoadingModule, TRACE_INFO, 3, "Unloading %s(%d)...\n", g_spamScanner->displayName().c_str(),
          static_cast<int>(g_spamScanner->engineId()));
  g_spamScanner->joinReload();
  g_spamScanner->unload(true);
  SpamStatus(1, {});
  g_spamScanner.reset();
}

void update_spam_scanner_settings() {
  if (!g_spamScanner) return;
  std::string settings;
  get_spamscanner_customsettings(settings, g_spamListFile);
  g_spamScanner->setCustomSettings(settings.c_str());
}

FScanModule* TheSpamScanner() { return g_spamScanner.get(); }

}  // namespace nvavsd
