#include "scan-server/engines/scan_module.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <exception>
#include <vector>

#include "foundation/text/files.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/modules/module.h"
#include "platform/wildcard.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_files.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/engines/verdict_cache.h"
#include "scan-server/scan/scan_request.h"

namespace nvavsd {
namespace {

constexpr const char* kScanModuleModule = "emxmods";

const uint32_t kVersions[] = {EMX_VERSION_1_18, EMX_VERSION_1_17, EMX_VERSION_1_12, EMX_VERSION_1_11,
                              EMX_VERSION_1_10};

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace

// True when `name` is excluded by the blank-separated extension words.
bool IsExtensionExcluded(const std::string& name, const std::string& words) {
  const char* found = NvGetFileExtension(name.c_str());
  const std::string ext = found != nullptr ? std::string(found).substr(0, 256) : std::string();
  plat::WildcardRules rules;
  rules.foldAsciiCase = true;
  bool excluded = false;
  ForEachWord(words, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; },
              [&](std::string_view w) {
                std::string word(w.substr(0, 256));
                if (excluded) return;
                if (ext.empty()) {
                  excluded = word == "*" || word == ".";
                } else {
                  if (word.size() > 1 && word[0] == '.') word.erase(0, 1);  // ".exe" means "exe"
                  excluded = word != "." && plat::WildcardMatch(std::string_view(ext), std::string_view(word), rules);
                }
              });
  return excluded;
}

FScanModuleList g_theScanners;

FScanModule::FScanModule(const std::string& path, int32_t engineId, const std::string& displayName)
    : m_fname(path), m_name(displayName), m_engine_id(engineId) {
  NVTRACE(kScanModuleModule, TRACE_INFO, 5, "m_fname = %s", m_fname.c_str());
  m_name = EngineNameById(engineId, displayName);
  m_info.wSize = EMX_MODULE_INFO_SIZE;
}

FScanModule::~FScanModule() {
  joinReload();
  unload(true);
}

template <typename F>
bool FScanModule::Guarded(const char* what, F&& fn, std::string* exceptionText) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    if (exceptionText) *exceptionText = e.what();
    NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Exception in %s of %s: %s", what, m_fname.c_str(), e.what());
  } catch (...) {
    if (exceptionText) exceptionText->clear();
    NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Unknown exception in %s of %s", what, m_fname.c_str());
  }
  return false;
}

int FScanModule::load(bool lock) {
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Loading the engine library...");
  void* handle = plat::mod::LoadLibraryPath(m_fname);
  if (!handle) {
    std::string why = plat::mod::LastLoadError();
    NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Cannot load %s: %s", m_fname.c_str(), why.c_str());
    std::lock_guard<std::mutex> s(m_status_lock);
    m_last_error = why.empty() ? "The module cannot be loaded." : why;
    return 0;
  }
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "m_handle:0x%08lX",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle)));
  std::unique_lock<std::shared_mutex> w(m_lock, std::defer_lock);
  if (lock) w.lock();
  if (m_handle) unloadLocked();
  m_handle = handle;
  auto resolve = [&](const char* name) -> void* {
    void* p = plat::mod::GetProcAddress(handle, name);
    if (!p) p = plat::mod::GetProcAddress(handle, (std::string("_") + name).c_str());
    return p;
  };
  Entry e;
  e.getModuleInformation = reinterpret_cast<PFN_EMX_GetModuleInformation>(resolve(EMX_NAME_GetModuleInformation));
  e.initialize = reinterpret_cast<PFN_EMX_Initialize>(resolve(EMX_NAME_Initialize));
  e.uninitialize = reinterpret_cast<PFN_EMX_Uninitialize>(resolve(EMX_NAME_Uninitialize));
  e.scanFile = reinterpret_cast<PFN_EMX_ScanFile>(resolve(EMX_NAME_ScanFile));
  e.scanFileEx = reinterpret_cast<PFN_EMX_ScanFileEx>(resolve(EMX_NAME_ScanFileEx));
  e.customSettings = reinterpret_cast<PFN_EMX_CustomSettings>(resolve(EMX_NAME_CustomSettings));
  e.validateDatabases = reinterpret_cast<PFN_EMX_ValidateDatabases>(resolve(EMX_NAME_ValidateDatabases));
  e.reloadDatabases = reinterpret_cast<PFN_EMX_ReloadDatabases>(resolve(EMX_NAME_ReloadDatabases));
  e.autoReloadOff = reinterpret_cast<PFN_EMX_AutoReloadOff>(resolve(EMX_NAME_AutoReloadOff));
  e.autoReloadOn = reinterpret_cast<PFN_EMX_AutoReloadOn>(resolve(EMX_NAME_AutoReloadOn));
  e.reportScanningStatus = reinterpret_cast<PFN_EMX_ReportScanningStatus>(resolve(EMX_NAME_ReportScanningStatus));
  e.checkFileInWhiteList = reinterpret_cast<PFN_NVE_CheckFileInWhiteList>(resolve(EMX_NAME_CheckFileInWhiteList));
  e.setScratchDirectory = reinterpret_cast<PFN_EMX_SetScratchDirectory>(resolve(EMX_NAME_SetScratchDirectory));
  e.getCapabilities = reinterpret_cast<PFN_EMX_GetCapabilities>(resolve(EMX_NAME_GetCapabilities));

  struct Need {
    const void* p;
    const char* name;
    bool always;
  };
  const Need need[] = {
      {reinterpret_cast<const void*>(e.getModuleInformation), EMX_NAME_GetModuleInformation, true},
      {reinterpret_cast<const void*>(e.initialize), EMX_NAME_Initialize, true},
      {reinterpret_cast<const void*>(e.uninitialize), EMX_NAME_Uninitialize, true},
      {reinterpret_cast<const void*>(e.scanFile), EMX_NAME_ScanFile, true},
      {reinterpret_cast<const void*>(e.reportScanningStatus), EMX_NAME_ReportScanningStatus, true},
      {reinterpret_cast<const void*>(e.customSettings), EMX_NAME_CustomSettings, false},
      {reinterpret_cast<const void*>(e.validateDatabases), EMX_NAME_ValidateDatabases, false},
      {reinterpret_cast<const void*>(e.reloadDatabases), EMX_NAME_ReloadDatabases, false},
      {reinterpret_cast<const void*>(e.autoReloadOff), EMX_NAME_AutoReloadOff, false},
      {reinterpret_cast<const void*>(e.autoReloadOn), EMX_NAME_AutoReloadOn, false},
  };
  for (const Need& n : need) {
    if (n.p || (!n.always && isOrvolantEngine())) continue;
    NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Cannot find the entry point %s in %s", n.name, m_fname.c_str());
    {
      std::lock_guard<std::mutex> s(m_status_lock);
      m_last_error = std::string("The entry point ") + n.name + " is missing in %1.";
    }
    unloadLocked();
    return 0;
  }
  m_entry = e;
  uint32_t capabilities = 0;
  if (m_entry.getCapabilities)
    Guarded(
        "EMX_GetCapabilities", [&] { capabilities = m_entry.getCapabilities(); }, nullptr);
  m_contentVerdicts = (capabilities & EMX_CAPABILITY_CONTENT_VERDICTS) != 0;
  InvalidateVerdicts("an engine module was loaded");

  if (m_engine_id == kEngineIdDuovex && m_entry.customSettings) {
    static const char kPreload[] = "/detections /nocat /standalone=yes";
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Passing pre-loading custom setting(s) to DUOVEX: '%s'", kPreload);
    Guarded("EMX_CustomSettings", [&] { m_entry.customSettings(kPreload); }, nullptr);
  }
  if (probeVersion(0) == 0) {
    std::lock_guard<std::mutex> s(m_status_lock);
    m_last_error = "No EMX version is accepted by %1.";
    return 0;
  }
  {
    std::lock_guard<std::mutex> s(m_status_lock);
    m_scratch_folder.clear();  // a library loaded anew has none yet
  }
  passScratchFolderLocked();
  if (m_emx_version.load() >= EMX_VERSION_1_15 && moduleInfo().wModuleId != kEngineIdSpamScanner && !isOrvolantEngine() &&
      m_entry.validateDatabases) {
    Guarded("EMX_ValidateDatabases", [&] { m_entry.validateDatabases(nullptr, nullptr); }, nullptr);
  }
  return 1;
}

uint32_t FScanModule::probeVersion(uint32_t version) {
  if (!m_entry.getModuleInformation) return 0;
  std::vector<uint32_t> tries;
  if (version) {
    tries.push_back(version);
  } else {
    bool started = m_emx_version.load() == 0;
    for (uint32_t v : kVersions) {
      if (!started && v == m_emx_version.load()) started = true;
      if (started) tries.push_back(v);
    }
  }
  for (uint32_t v : tries) {
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Trying EMX version: %d.%02d", static_cast<int>(EMX_VERSION_MAJOR(v)),
            static_cast<int>(EMX_VERSION_MINOR(v)));
    EMX_MODULE_INFO info{};
    info.wSize = v >= EMX_VERSION_1_18 ? EMX_MODULE_INFO_SIZE : EMX_MODULE_INFO_SIZE_OLD;
    int32_t rc = 0;
    Guarded("EMX_GetModuleInformation",
            [&] { rc = m_entry.getModuleInformation(v, &info, &theEmxFileTable(), emxCallback); }, nullptr);
    if (rc == 1) {
      m_emx_version = v;
      std::lock_guard<std::mutex> s(m_status_lock);
      m_info = info;
      return v;
    }
    NVTRACE(kScanModuleModule, TRACE_WARNING, 2, "Can't get module information for that version");
  }
  return 0;
}

uint32_t FScanModule::getEmxVersion(bool lock, uint32_t version) {
  std::shared_lock<std::shared_mutex> r(m_lock, std::defer_lock);
  if (lock) r.lock();
  return probeVersion(version);
}

int FScanModule::initialize(bool lock) {
  {
    std::shared_lock<std::shared_mutex> r(m_lock, std::defer_lock);
    if (lock) r.lock();
    int32_t rc = 0;
    if (m_entry.initialize) Guarded("EMX_Initialize", [&] { rc = m_entry.initialize(); }, nullptr);
    if (rc == 0) {
      NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Scanner initialization failed.");
      return 0;
    }
  }
  InvalidateVerdicts("an engine was initialised");
  return getModuleInfo(lock);
}

int FScanModule::getModuleInfo(bool lock) {
  std::shared_lock<std::shared_mutex> r(m_lock, std::defer_lock);
  if (lock) r.lock();
  if (m_emx_version.load() == 0 && probeVersion(0) == 0) return 0;
  uint32_t v = m_emx_version.load();
  EMX_MODULE_INFO info{};
  info.wSize = v >= EMX_VERSION_1_18 ? EMX_MODULE_INFO_SIZE : EMX_MODULE_INFO_SIZE_OLD;
  int32_t rc = 0;
  if (m_entry.getModuleInformation)
    Guarded("EMX_GetModuleInformation",
            [&] { rc = m_entry.getModuleInformation(v, &info, &theEmxFileTable(), emxCallback); }, nullptr);
  if (rc != 1) return 0;
  char version[64];
  std::snprintf(version, sizeof(version), "%u.%u.%u", info.wVersionMajor, info.wVersionMinor, info.wVersionBuild);
  info.szName[sizeof(info.szName) - 1] = 0;
  info.szVendor[sizeof(info.szVendor) - 1] = 0;
  {
    std::lock_guard<std::mutex> s(m_status_lock);
    m_info = info;
    m_version = version;
  }
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Engine name: %s, engine id: %u, version: %s, vendor: %s", info.szName,
          static_cast<unsigned>(info.wModuleId), version, info.szVendor);
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Database date: %04u-%02u-%02u", info.wDbYear, info.bDbMonth, info.bDbDay);
  if (v >= EMX_VERSION_1_18)
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Database version: %u.%u.%lu", info.wDbVersionMajor, info.wDbVersionMinor,
            static_cast<unsigned long>(info.dwDbVersionBuild));
  EngineHooks hooks = GetEngineHooks();
  if (hooks.engineInfo)
    hooks.engineInfo(m_engine_id, version,
                     (static_cast<uint32_t>(info.wDbYear) << 16) | (static_cast<uint32_t>(info.bDbMonth) << 8) |
                         info.bDbDay);
  return 1;
}

bool FScanModule::getReportedScanningStatus(bool lock) {
  int32_t rc = 0;
  bool present = false;
  {
    std::shared_lock<std::shared_mutex> r(m_lock, std::defer_lock);
    if (lock) r.lock();
    if (m_entry.scanFile && m_entry.reportScanningStatus) {
      present = true;
      Guarded("EMX_ReportScanningStatus", [&] {
        m_entry.scanFile(m_fname.c_str(), 0, 0, nullptr);
        rc = m_entry.reportScanningStatus();
      }, nullptr);
    }
  }
  if (present && rc != 0) {
    EngineSettings s = GetEngineSettings();
    auto it = s.engines.find(m_engine_id);
    bool enabled = it == s.engines.end() || it->second.enabled;
    setStatus(enabled ? kEngineStatusWorking : kEngineStatusDisabled);
  } else {
    setStatus(kEngineStatusMalfunction);
  }
  return status() == kEngineStatusWorking;
}

void FScanModule::setStatus(uint32_t status) {
  std::lock_guard<std::mutex> s(m_status_lock);
  if (status == kEngineStatusMalfunction) {
    // An engine without its first database update is not yet broken.
    if (m_engine_id == kEngineIdOrvolant) {
      std::string ini = DirOf(m_fname) + "orvolant-update.ini";
      if (!FileExists(ini)) {
        NVTRACE(kScanModuleModule, TRACE_INFO, 3, "%s is not yet existed. No first orvo update still...", ini.c_str());
        status = kEngineStatusDisabled;
      }
    } else if (m_engine_id == kEngineIdTervel) {
      std::string manifest = DirOf(m_fname) + "dbupdate/user@example.com";
      if (FileExists(manifest)) {
        NVTRACE(kScanModuleModule, TRACE_INFO, 3, "%s is still existed. No first tervel update still...",
                manifest.c_str());
        status = kEngineStatusDisabled;
      }
    }
  }
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Engine (id=%lu) status: %u -> %u", static_cast<unsigned long>(m_engine_id),
          m_status.load(), status);
  if (m_status.exchange(status) != status) InvalidateVerdicts("an engine's status changed");
}

uint32_t FScanModule::status() const { return m_status.load(); }

void FScanModule::updateExcludedExtensions() {
  EngineSettings s = GetEngineSettings();
  auto it = s.engines.find(m_engine_id);
  std::string words = it == s.engines.end() ? std::string() : it->second.excludedExtensions;
  std::lock_guard<std::mutex> l(m_status_lock);
  if (words == m_excluded_extensions) return;
  m_excluded_extensions = std::move(words);
  InvalidateVerdicts("an engine's excluded extensions changed");
}

std::string FScanModule::excludedExtensions() const {
  std::lock_guard<std::mutex> l(m_status_lock);
  return m_excluded_extensions;
}

void FScanModule::setCustomSettings(const char* text) {
  std::string value;
  if (text) {
    value = text;
  } else {
    EngineSettings s = GetEngineSettings();
    auto it = s.engines.find(m_engine_id);
    if (it != s.engines.end()) value = it->second.customSettings;
  }
  {
    std::lock_guard<std::mutex> l(m_status_lock);
    if (m_custom_settings != value) InvalidateVerdicts("an engine's custom settings changed");
    m_custom_settings = value;
  }
  // The spam scanner's string carries the proxy password: not traced.
  bool secret = m_engine_id == kEngineIdSpamScanner;
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Custom settings set in the policy: '%s'",
          secret ? "(set)" : value.c_str());
  if (value.empty()) return;
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Custom settings: '%s'", secret ? "(set)" : value.c_str());
  std::shared_lock<std::shared_mutex> r(m_lock);
  if (m_entry.customSettings) Guarded("EMX_CustomSettings", [&] { m_entry.customSettings(value.c_str()); }, nullptr);
}

void FScanModule::passScratchFolder() {
  std::shared_lock<std::shared_mutex> r(m_lock);
  passScratchFolderLocked();
}

void FScanModule::passScratchFolderLocked() {
  if (!m_entry.setScratchDirectory) return;
  const std::string folder = TakeEngineScratchFolder(GetEngineSettings().workDirectory);
  if (folder.empty()) return;
  {
    std::lock_guard<std::mutex> s(m_status_lock);
    if (folder == m_scratch_folder) return;
    m_scratch_folder = folder;
  }
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Scratch folder of %s: %s", m_fname.c_str(), folder.c_str());
  int32_t rc = 0;
  Guarded(
      "EMX_SetScratchDirectory", [&] { rc = m_entry.setScratchDirectory(folder.c_str()); }, nullptr);
  if (rc == 0) NVTRACE(kScanModuleModule, TRACE_WARNING, 2, "%s did not take its scratch folder", m_fname.c_str());
}

bool FScanModule::shouldFileBeScanned(const std::string& name) const {
  std::string excluded = excludedExtensions();
  if (excluded.empty()) return true;
  std::string real = name;
  if (emx_file_t* rec = FindCachedFile(name.c_str())) {
    real = rec->name;
  }
  if (IsInMemoryName(real.c_str())) {
    std::string client = MemoryObjectClientName(real);
    if (!client.empty()) {
      NVTRACE(kScanModuleModule, TRACE_INFO, 6, "'%s'is actually '%s'", real.c_str(), client.c_str());
      real = client;
    }
  }
  NVTRACE(kScanModuleModule, TRACE_INFO, 6, "file to scan: '%s', excluded extensions: '%s'", real.c_str(),
          excluded.c_str());
  return !IsExtensionExcluded(real, excluded);
}

std::string FScanModule::objectNameForAlert(const char* path, FScanRequest* request) const {
  if (emx_file_t* rec = FindCachedFile(path)) return rec->name;
  if (path) return path;
  return request ? request->objectName() : std::string();
}

void FScanModule::handleScanException(const char* path, FScanRequest* request, const std::string& text,
                                      bool hasText) {
  setStatus(kEngineStatusMalfunction);
  std::string name = objectNameForAlert(path, request);
  std::string display = displayName();
  EngineHooks hooks = GetEngineHooks();
  if (hooks.quarantine) {
    hooks.quarantine(
        {.objectName = request ? request->objectName() : name,
         .reason = hasText ? "Caused system exception on scanning" : "Caused unknown exception on scanning"});
  }
  char buf[2048];
  if (hasText)
    std::snprintf(buf, sizeof(buf), "%s on scanning '%s'. %s", display.c_str(), name.c_str(), text.c_str());
  else
    std::snprintf(buf, sizeof(buf), "%s on scanning '%s'", display.c_str(), name.c_str());
  RaiseEngineAlert(alerts::kException, {buf});
  if (request) {
    std::snprintf(buf, sizeof(buf), "Exception has occurred on scanning '%s' by %s.", name.c_str(), display.c_str());
    request->setErrorText(buf);
    request->setAlert("Scan failed");
  }
  reload(false);
}

bool FScanModule::scanFile(const char* path, int32_t parent, FScanRequest* request, uint16_t cleaning,
                           const char* customSettings) {
  if (request) request->setEngineId(m_engine_id);
  bool ok = false;
  bool threw = false;
  std::string text;
  bool hasText = false;
  {
    std::shared_lock<std::shared_mutex> r(m_lock);
    if (status() != kEngineStatusWorking || (request && request->dropped())) return EngineStopRequested();
    EMX_REQUEST_CONTEXT context{request, EMX_CONTEXT_SCAN};
    int32_t rc = 0;
    try {
      if (m_entry.scanFileEx) {
        EMX_SCAN_PARAMS p{};
        p.wSize = sizeof(p);
        p.wCleaning = cleaning;
        p.hParent = parent;
        p.pszPath = path;
        p.pszCustomSettings = customSettings;
        p.pContext = request ? &context : nullptr;
        NVTRACE(kScanModuleModule, TRACE_INFO, 5, "Call EMX_ScanFileEx(rfd:%u)", request ? request->id() : 0u);
        rc = m_entry.scanFileEx(&p);
        NVTRACE(kScanModuleModule, TRACE_INFO, 5, "EMX_ScanFileEx returned %d", rc);
      } else {
        NVTRACE(kScanModuleModule, TRACE_INFO, 5, "Call EMX_ScanFile(rfd:%u)", request ? request->id() : 0u);
        rc = m_entry.scanFile(path, parent, cleaning, request ? &context : nullptr);
        NVTRACE(kScanModuleModule, TRACE_INFO, 5, "EMX_ScanFile returned %d", rc);
      }
      if (request && request->scanFailed()) {
        NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Error on scanning of %s", path ? path : "");
        if (request->alertText().empty()) request->setAlert("Scan failed");
      } else if (request && request->dropped()) {
        NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Scanning of %s dropped", path ? path : "");
      } else {
        ok = rc != 0;
      }
    } catch (const std::exception& e) {
      threw = true;
      text = e.what();
      hasText = !text.empty();
    } catch (...) {
      threw = true;
    }
  }
  // Past the read lock: the malfunction path starts a reload that takes the
  // write lock.
  if (threw) {
    NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Exception in the engine %s on scanning %s", m_fname.c_str(),
            path ? path : "");
    handleScanException(path, request, text, hasText);
    ok = false;
  }
  return ok;
}

bool FScanModule::isWhitelisted(const char* path, int32_t parent, FScanRequest* request) {
  if (request) request->setEngineId(m_engine_id);
  bool listed = false;
  bool threw = false;
  std::string text;
  {
    std::shared_lock<std::shared_mutex> r(m_lock);
    if (status() != kEngineStatusWorking || (request && request->dropped())) return false;
    if (!m_entry.checkFileInWhiteList) return false;
    try {
      uint32_t scanArchives =
          request ? static_cast<uint32_t>(request->options().get(&ScanOptionValues::scanArchive)) : 0;
      int32_t rc = m_entry.checkFileInWhiteList(path, parent, scanArchives, 0);
      NVTRACE(kScanModuleModule, TRACE_INFO, 5, "NVE_CheckFileInWhiteList returned %d", rc);
      listed = rc == 1;
    } catch (const std::exception& e) {
      threw = true;
      text = e.what();
    } catch (...) {
      threw = true;
    }
  }
  if (threw) {
    handleScanException(path, request, text, !text.empty());
    return false;
  }
  return listed;
}

void FScanModule::unloadLocked() {
  if (m_handle) {
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Attempting to uninitialize EMX interface...");
    std::string text;
    int32_t rc = 0;
    bool threwNothing = true;
    if (m_entry.uninitialize) {
      threwNothing = Guarded("EMX_Uninitialize", [&] { rc = m_entry.uninitialize(); }, &text);
    }
    if (!threwNothing) {
      RaiseEngineAlert(alerts::kException, {displayName() + " on termination. " + text});
    } else if (!m_entry.uninitialize || rc == 0) {
      NVTRACE(kScanModuleModule, TRACE_WARNING, 2, "Scanner could not unitialize interface with scan engine...");
    }
  }
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Attempting to init EMX interface...");
  m_entry = Entry{};
  m_contentVerdicts = false;
  if (m_handle) {
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Attempting to unload the engine library...");
    if (!plat::mod::FreeLibrary(m_handle))
      NVTRACE(kScanModuleModule, TRACE_WARNING, 2, "Couldn't properly unload the engine. GLE: %ld", 0L);
    m_handle = nullptr;
  }
}

void FScanModule::unload(bool lock) {
  std::unique_lock<std::shared_mutex> w(m_lock, std::defer_lock);
  if (lock) w.lock();
  unloadLocked();
}

int FScanModule::reload(bool wait) {
  std::lock_guard<std::mutex> l(m_reload_lock);
  if (m_reloading.load()) {
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "The engine is being reloaded already...");
    return 1;
  }
  if (m_reload_thread.joinable()) m_reload_thread.join();  // the last one has ended
  m_reloading = true;
  try {
    m_reload_thread = std::thread([this] { reloadThread(); });
  } catch (const std::exception&) {
    m_reloading = false;
    NVTRACE(kScanModuleModule, TRACE_ERROR, 1, "Cannot start a thread to reload the engine");
    return 0;
  }
  if (!wait) return 1;
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Waiting until thread is complete...");
  m_reload_thread.join();
  return status() == kEngineStatusWorking ? 1 : 0;
}

void FScanModule::joinReload() {
  std::lock_guard<std::mutex> l(m_reload_lock);
  if (m_reload_thread.joinable()) m_reload_thread.join();
}

void FScanModule::reloadThread() {
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "*** Entering engine reloading thread ***");
  EngineHooks hooks = GetEngineHooks();
  std::string display = displayName();
  {
    std::unique_lock<std::shared_mutex> w(m_lock);
    setStatus(kEngineStatusReloading);
    if (hooks.engineState) hooks.engineState(m_engine_id, kEngineStateFailed);
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Unloading %s(%d)...", display.c_str(), static_cast<int>(m_engine_id));
    unloadLocked();
    RaiseEngineAlert(alerts::kStopped.withSeverity(2), {display});
    NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Loading %s(%d)...", display.c_str(), static_cast<int>(m_engine_id));
    if (load(false)) {
      NVTRACE(kScanModuleModule, TRACE_INFO, 3, "Initializing %s(%d)...", display.c_str(),
              static_cast<int>(m_engine_id));
      if (initialize(false)) {
        bool working = getReportedScanningStatus(false);
        if (hooks.engineState) hooks.engineState(m_engine_id, working ? kEngineStateWorking : kEngineStateDisabled);
        RaiseEngineAlert(alerts::kStarted, {display});
      } else {
        RaiseEngineAlert(alerts::kEngineNotLoaded, {display, m_fname, "EMX initialization was unsuccessful."});
        setStatus(kEngineStatusMalfunction);
        if (hooks.engineState) hooks.engineState(m_engine_id, kEngineStateFailed);
      }
    } else {
      std::string err = lastError();
      for (size_t at; (at = err.find("%1")) != std::string::npos;) err.replace(at, 2, m_fname);
      RaiseEngineAlert(alerts::kEngineNotLoaded, {display, m_fname, err});
      setStatus(kEngineStatusMalfunction);
    }
  }
  m_reloading = false;
  NVTRACE(kScanModuleModule, TRACE_INFO, 3, "*** Leaving engine reloading thread ***");
}

int32_t FScanModule::emxValidateDatabases(const char* directory, void* context) {
  std::shared_lock<std::shared_mutex> r(m_lock);
  if (!m_entry.validateDatabases) return 1;
  int32_t rc = 0;
  Guarded("EMX_ValidateDatabases", [&] { rc = m_entry.validateDatabases(directory, context); }, nullptr);
  return rc;
}

int32_t FScanModule::emxReloadDatabases() {
  std::shared_lock<std::shared_mutex> r(m_lock);
  int32_t rc = 0;
  if (m_entry.reloadDatabases) Guarded("EMX_ReloadDatabases", [&] { rc = m_entry.reloadDatabases(); }, nullptr);
  InvalidateVerdicts("an engine reloaded its databases");
  return rc;
}

int32_t FScanModule::emxAutoReloadOff() {
  std::shared_lock<std::shared_mutex> r(m_lock);
  int32_t rc = 0;
  if (m_entry.autoReloadOff) Guarded("EMX_AutoReloadOff", [&] { rc = m_entry.autoReloadOff(); }, nullptr);
  return rc;
}

int32_t FScanModule::emxAutoReloadOn() {
  std::shared_lock<std::shared_mutex> r(m_lock);
  int32_t rc = 0;
  if (m_entry.autoReloadOn) Guarded("EMX_AutoReloadOn", [&] { rc = m_entry.autoReloadOn(); }, nullptr);
  return rc;
}

std::string FScanModule::displayName() const {
  std::lock_guard<std::mutex> l(m_status_lock);
  return m_name;
}

std::string FScanModule::versionText() const {
  std::lock_guard<std::mutex> l(m_status_lock);
  return m_version;
}

std::string FScanModule::vendor() const {
  std::lock_guard<std::mutex> l(m_status_lock);
  return std::string(m_info.szVendor, strnlen(m_info.szVendor, sizeof(m_info.szVendor)));
}

EMX_MODULE_INFO FScanModule::moduleInfo() const {
  std::lock_guard<std::mutex> l(m_status_lock);
  return m_info;
}

int FScanModule::databaseType() const {
  switch (m_engine_id) {
    case kEngineIdTervel: return 6;
    case kEngineIdDuovex: return 7;
    case kEngineIdSpamScanner: return 2;
    default: return 0;
  }
}

std::string FScanModule::lastError() const {
  std::lock_guard<std::mutex> l(m_status_lock);
  return m_last_error;
}

bool compare_engine_priority(const FScanModule& a, const FScanModule& b) {
  return EnginePriorityById(a.engineId()) < EnginePriorityById(b.engineId());
}

bool FScanModuleList::insert_engine_by_priority(std::unique_ptr<FScanModule> module) {
  if (!module) return false;
  auto it = m_modules.begin();
  while (it != m_modules.end() && compare_engine_priority(*module, **it)) ++it;
  m_modules.insert(it, std::move(module));
  return true;
}

FScanModule* FScanModuleList::find(int32_t engineId) {
  for (auto& m : m_modules)
    if (m->engineId() == engineId) return m.get();
  return nullptr;
}

}  // namespace nvavsd
