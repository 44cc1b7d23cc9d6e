#pragma once
// FScanModule: one engine module loaded by absolute path and driven through
// its EMX entry points, with its status, settings, version and the
// background reload after a malfunction. FScanModuleList: the engines in
// descending priority (g_theScanners).
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "standins/scanfw/emx.h"

namespace nvavsd {

class FScanRequest;

constexpr int32_t kEngineIdTervel = 10010;
constexpr int32_t kEngineIdDuovex = 70001;
constexpr int32_t kEngineIdOrvolant = 10002;
constexpr int32_t kEngineIdSpamScanner = 40001;

enum : uint32_t {
  kEngineStatusDisabled = 0,
  kEngineStatusWorking = 1,
  kEngineStatusMalfunction = 2,
  kEngineStatusReloading = 3,
};

// Statistics states of an engine.
constexpr int32_t kEngineStateWorking = 3;
constexpr int32_t kEngineStateDisabled = 2;
constexpr int32_t kEngineStateFailed = 1;

// The one event callback every module gets (emx_events.cpp).
extern "C" int32_t emxCallback(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context);

class FScanModule {
 public:
  struct Entry {
    PFN_EMX_GetModuleInformation getModuleInformation = nullptr;
    PFN_EMX_Initialize initialize = nullptr;
    PFN_EMX_Uninitialize uninitialize = nullptr;
    PFN_EMX_ScanFile scanFile = nullptr;
    PFN_EMX_ScanFileEx scanFileEx = nullptr;
    PFN_EMX_CustomSettings customSettings = nullptr;
    PFN_EMX_ValidateDatabases validateDatabases = nullptr;
    PFN_EMX_ReloadDatabases reloadDatabases = nullptr;
    PFN_EMX_AutoReloadOff autoReloadOff = nullptr;
    PFN_EMX_AutoReloadOn autoReloadOn = nullptr;
    PFN_EMX_ReportScanningStatus reportScanningStatus = nullptr;
    PFN_NVE_CheckFileInWhiteList checkFileInWhiteList = nullptr;
    PFN_EMX_SetScratchDirectory setScratchDirectory = nullptr;  // optional
    PFN_EMX_GetCapabilities getCapabilities = nullptr;          // optional
  };

  FScanModule(const std::string& path, int32_t engineId, const std::string& displayName);
  ~FScanModule();
  FScanModule(const FScanModule&) = delete;
  FScanModule& operator=(const FScanModule&) = delete;

  // 1 when the library loaded, every required entry point was found and a
  // version was accepted; 0 otherwise (lastError() says why).
  int load(bool lock);
  // Probes the versions from `version` (0: 1.18, 1.17, 1.12, 1.11, 1.10, from
  // the one accepted before); the accepted version or 0.
  uint32_t getEmxVersion(bool lock, uint32_t version = 0);
  int initialize(bool lock);
  int getModuleInfo(bool lock);
  bool getReportedScanningStatus(bool lock);
  void unload(bool lock);

  void setStatus(uint32_t status);
  uint32_t status() const;
  void updateExcludedExtensions();
  void setCustomSettings(const char* text);
  // Hands the module the engines' scratch folder below the work directory
  // (TakeEngineScratchFolder) when it differs from the one handed before;
  // a module without EMX_SetScratchDirectory keeps its own default. While
  // no usable folder is held for a work directory, or its disk is full,
  // virus scans fail (scan_file_for_viruses).
  void passScratchFolder();
  std::string excludedExtensions() const;
  // False when the name's extension is excluded for this engine.
  bool shouldFileBeScanned(const std::string& name) const;

  // One engine call for a request; false when the call failed.
  bool scanFile(const char* path, int32_t parent, FScanRequest* request, uint16_t cleaning,
                const char* customSettings);
  bool isWhitelisted(const char* path, int32_t parent, FScanRequest* request);

  // Starts the reload thread (waiting for it with `wait`); 1 when started or
  // already running, with `wait` whether the module works afterwards.
  int reload(bool wait);
  bool isReloading() const { return m_reloading.load(); }
  // Waits for a running reload thread to end.
  void joinReload();

  int32_t emxValidateDatabases(const char* directory, void* context);
  int32_t emxReloadDatabases();
  int32_t emxAutoReloadOff();
  int32_t emxAutoReloadOn();

  bool isOrvolantEngine() const { return m_engine_id == kEngineIdOrvolant; }
  int32_t engineId() const { return m_engine_id; }
  const std::string& path() const { return m_fname; }
  std::string displayName() const;
  uint32_t emxVersion() const { return m_emx_version.load(); }
  std::string versionText() const;
  std::string vendor() const;
  EMX_MODULE_INFO moduleInfo() const;
  // Database type: 6 Tervel, 7 Duovex, 2 spam scanner, 0 other.
  int databaseType() const;
  // Whether the engine opens archives and mails with a parser of its own
  // (the Tervel engine); the others see only what they are given, so what
  // such an engine takes out of an object is given to them as well
  // (scan_inner_object_with_other_engines).
  bool opensContainers() const { return m_engine_id == kEngineIdTervel; }
  // Whether the loaded module promises content verdicts
  // (EMX_CAPABILITY_CONTENT_VERDICTS): only then does the server's verdict
  // cache keep and give its clean verdicts (verdict_cache.h). Loading,
  // initialising, a status change, new custom settings or excluded
  // extensions and a database reload of the module drop the cache.
  bool contentVerdicts() const { return m_contentVerdicts.load(); }
  // Why the last load failed (the loader's message or the missing entry).
  std::string lastError() const;
  const Entry& entries() const { return m_entry; }

 private:
  template <typename F>
  bool Guarded(const char* what, F&& fn, std::string* exceptionText);
  uint32_t probeVersion(uint32_t version);
  void unloadLocked();
  void passScratchFolderLocked();
  void reloadThread();
  std::string objectNameForAlert(const char* path, FScanRequest* request) const;
  void handleScanException(const char* path, FScanRequest* request, const std::string& text, bool hasText);

  Entry m_entry;
  // Read: calls into the module; write: load, unload, reload. Level 5 of the
  // lock order (protocol/ref_counted.h): the request's lock is taken under
  // it, the status lock is a leaf. The read lock of an engine that does not
  // open containers is taken under that of one that does (its inner objects
  // are scanned during its call), never the other way round.
  mutable std::shared_mutex m_lock;
  const std::string m_fname;
  std::string m_name;
  std::atomic<uint32_t> m_status{kEngineStatusDisabled};
  const int32_t m_engine_id;
  std::string m_excluded_extensions;
  std::string m_custom_settings;
  std::string m_scratch_folder;  // handed to the loaded module; under m_status_lock
  std::atomic<uint32_t> m_emx_version{0};
  std::string m_version;
  EMX_MODULE_INFO m_info{};
  std::string m_last_error;
  mutable std::mutex m_status_lock;  // status, excluded extensions, custom settings, scratch folder, texts
  std::atomic<bool> m_reloading{false};
  std::atomic<bool> m_contentVerdicts{false};
  std::mutex m_reload_lock;
  std::thread m_reload_thread;
  void* m_handle = nullptr;
};

// The engines in descending priority; a module is inserted before the first
// one whose priority is equal or lower.
class FScanModuleList {
 public:
  bool insert_engine_by_priority(std::unique_ptr<FScanModule> module);
  std::list<std::unique_ptr<FScanModule>>& modules() { return m_modules; }
  bool empty() const { return m_modules.empty(); }
  size_t size() const { return m_modules.size(); }
  // The module of an engine id, or null.
  FScanModule* find(int32_t engineId);
  void clear() { m_modules.clear(); }

 private:
  std::list<std::unique_ptr<FScanModule>> m_modules;
};

// True when the extension of `name` (its last component, split on '/' and
// '\\') matches one of the blank-separated words; a name without an extension
// is excluded by "*" or ".". Words are compared on at most 256 characters.
bool IsExtensionExcluded(const std::string& name, const std::string& words);

// True when the first module's priority is lower than the second's.
bool compare_engine_priority(const FScanModule& a, const FScanModule& b);

extern FScanModuleList g_theScanners;

}  // namespace nvavsd
