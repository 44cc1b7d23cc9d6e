// Engine module for engine id 40001: the heuristic spam engine, asking
// SpamAssassin's spamd (spamd_engine.h). It starts no spamd of its own.
// Objects are read only through the server's file table and streamed to
// spamd; the level and the test names go back as spam events (event 6).
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "standins/scanfw/emx_exports.h"
#include "standins/scanfw/spamd/spamd_engine.h"

namespace {

using namespace scanfw::spamd;

std::atomic<const EMX_FILE_TABLE*> g_files{nullptr};
std::atomic<EMX_EVENT_CALLBACK> g_callback{nullptr};

// The module's state: settings, list and spamd configuration. Scans copy
// what they need under the lock.
struct State {
  bool initialised = false;
  Settings settings;
  std::shared_ptr<const AllowDenyList> list = std::make_shared<AllowDenyList>();
  SpamdConfig spamd;
  uint32_t scansSinceReload = 0;
  bool autoReload = true;
};
std::mutex g_lock;  // guards g_state
State g_state;

// Connections to spamd at a time (settings' instances).
std::mutex g_slotLock;
std::condition_variable g_slotFree;
uint32_t g_busy = 0;

int32_t Event(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) {
  EMX_EVENT_CALLBACK cb = g_callback.load();
  return cb ? cb(event, code, flags, text, context) : (event == EMX_EVENT_CONTINUE ? 0 : 1);
}

std::string ModuleDir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ModuleDir), &info) || !info.dli_fname) return "./";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string DatabaseDir() { return ModuleDir() + kDatabaseDir + "/"; }

// Reads a whole small file; false when it is missing or too large.
bool ReadSmallFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return text.size() <= kMaxListBytes;
}

// Reads the spamd configuration of `dir`; a missing file keeps the defaults.
bool LoadConfig(const std::string& dir, SpamdConfig& out, std::string& error) {
  std::string text;
  struct stat st {};
  if (stat((dir + kConfigFile).c_str(), &st) != 0) {
    out = SpamdConfig();
    return true;
  }
  if (!ReadSmallFile(dir + kConfigFile, text)) {
    error = "cannot read " + dir + kConfigFile;
    return false;
  }
  return ParseSpamdConfig(text, out, error);
}

// Re-reads the database directory and the allow/deny list; the caller holds
// g_lock. Problems are reported as events; what could be read stays in use.
void ReloadLocked() {
  std::string error;
  SpamdConfig config;
  if (LoadConfig(DatabaseDir(), config, error)) {
    g_state.spamd = config;
  } else {
    Event(EMX_EVENT_DBFILE, EMX_DBFILE_INVALID, 0, kConfigFile, nullptr);
  }
  auto list = std::make_shared<AllowDenyList>();
  std::string text;
  if (!g_state.settings.listFile.empty()) {
    struct stat st {};
    if (stat(g_state.settings.listFile.c_str(), &st) == 0) {
      if (!ReadSmallFile(g_state.settings.listFile, text) || !list->Parse(text, error)) {
        Event(EMX_EVENT_DBFILE, EMX_DBFILE_INVALID, 0, g_state.settings.listFile.c_str(), nullptr);
      }
    }
  }
  g_state.list = std::move(list);
  g_state.scansSinceReload = 0;
}

class Slot {
 public:
  Slot(uint32_t limit, void* context) {
    std::unique_lock<std::mutex> lock(g_slotLock);
    while (g_busy >= limit) {
      g_slotFree.wait_for(lock, std::chrono::milliseconds(200));
      if (g_busy >= limit && context) {
        lock.unlock();
        bool stop = Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, context) == 1;
        lock.lock();
        if (stop) return;
      }
    }
    ++g_busy;
    m_held = true;
  }
  ~Slot() {
    if (!m_held) return;
    std::lock_guard<std::mutex> lock(g_slotLock);
    --g_busy;
    g_slotFree.notify_one();
  }
  bool held() const { return m_held; }

 private:
  bool m_held = false;
};

void Report(int level, const std::string& tests, uint32_t reports, void* context) {
  if (reports & kReportLevel) {
    const std::string text = std::to_string(level);
    Event(EMX_EVENT_SPAM, EMX_SPAM_LEVEL, 0, text.c_str(), context);
  }
  if ((reports & kReportTests) && !tests.empty()) Event(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, tests.c_str(), context);
}

int32_t Scan(const char* path, EMX_HANDLE parent, const char* callSettings, void* context) {
  const EMX_FILE_TABLE* files = g_files.load();
  State s;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_state.initialised || !files) {
      Event(EMX_EVENT_ERROR, EMXERROR_NOTINIT, 0, nullptr, context);
      return 0;
    }
    s = g_state;
  }
  if (!path) {
    Event(EMX_EVENT_ERROR, EMXERROR_INVALIDPARAMETER, 0, nullptr, context);
    return 0;
  }
  const CallSettings call = ParseCallSettings(callSettings ? callSettings : "");
  EMX_HANDLE h = files->pfnOpen(parent, path, EMX_OPEN_READ, 0, 0, 0);
  if (h == EMX_INVALID_HANDLE || h == EMX_NO_HANDLE) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEOPEN, 0, nullptr, context);
    return 0;
  }
  int32_t ok = 1;
  const int64_t size = files->pfnSize(h);
  const AllowDenyList::Verdict listed = s.list->Check(call.sender);
  if (size < 0) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
    ok = 0;
  } else if (listed == AllowDenyList::Verdict::Allow) {
    Report(0, "BWL_ALLOW", s.settings.reports, context);
  } else if (listed == AllowDenyList::Verdict::Deny) {
    Report(9, "BWL_DENY", s.settings.reports, context);
  } else if (s.settings.maxSize > 0 && static_cast<uint64_t>(size) > s.settings.maxSize) {
    // Too large to check: no level at all.
  } else if (files->pfnSeek(h, 0, EMX_SEEK_SET) != 0) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
    ok = 0;
  } else {
    Slot slot(s.settings.instances, context);
    if (!slot.held()) {
      ok = 0;  // dropped or past its deadline while waiting
    } else {
      bool readFailed = false;
      bool stopped = false;
      auto read = [&](char* buf, size_t want) -> int64_t {
        uint32_t got = 0;
        if (!files->pfnRead(h, buf, static_cast<uint32_t>(want), &got) || got == 0) {
          readFailed = true;
          return -1;
        }
        return got;
      };
      auto goOn = [&] {
        if (context && Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, context) == 1) stopped = true;
        return !stopped;
      };
      std::string answer, error;
      SpamdAnswer parsed;
      if (!AskSpamd(s.spamd, static_cast<uint64_t>(size), read, goOn, answer, error)) {
        if (readFailed) {
          Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
        } else if (!stopped) {
          Event(EMX_EVENT_ERROR, EMXERROR_MALFUNCTION, 0, error.c_str(), context);
        }
        ok = 0;
      } else if (!ParseSpamdAnswer(answer, parsed, error)) {
        Event(EMX_EVENT_ERROR, EMXERROR_MALFUNCTION, 0, error.c_str(), context);
        ok = 0;
      } else {
        Report(SpamLevel(parsed.score, parsed.threshold), TestsText(parsed.tests), s.settings.reports, context);
      }
    }
  }
  files->pfnClose(h);
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_state.initialised && g_state.autoReload && g_state.settings.reloadAfterScans > 0 &&
      ++g_state.scansSinceReload >= g_state.settings.reloadAfterScans) {
    ReloadLocked();
  }
  return ok;
}

bool VersionAccepted(uint32_t v) {
  return v == EMX_VERSION_1_18 || v == EMX_VERSION_1_17 || v == EMX_VERSION_1_12 || v == EMX_VERSION_1_11 ||
         v == EMX_VERSION_1_10;
}

void CopyText(char* dst, size_t size, const std::string& text) {
  size_t n = std::min(size - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

}  // namespace

EMX_EXPORT int32_t EMX_GetModuleInformation(uint32_t version, EMX_MODULE_INFO* info, const EMX_FILE_TABLE* files,
                                            EMX_EVENT_CALLBACK callback) {
  if (!VersionAccepted(version) || !info) return 0;
  const uint16_t need = version >= EMX_VERSION_1_18 ? EMX_MODULE_INFO_SIZE : EMX_MODULE_INFO_SIZE_OLD;
  if (info->wSize < need) return 0;
  if (files && files->dwCount >= EMX_FILE_TABLE_COUNT) g_files = files;
  if (callback) g_callback = callback;
  std::memset(reinterpret_cast<char*>(info) + sizeof(info->wSize), 0, need - sizeof(info->wSize));
  info->wModuleId = kEngineId;
  CopyText(info->szName, sizeof(info->szName), "Spam Control (spamd)");
  CopyText(info->szVendor, sizeof(info->szVendor), "Quillet; heuristics by SpamAssassin's spamd");
  info->wVersionMajor = 1;
  info->wVersionMinor = 0;
  info->wVersionBuild = 0;
  return 1;
}

EMX_EXPORT int32_t EMX_Initialize(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  ReloadLocked();
  g_state.initialised = true;
  return 1;
}

EMX_EXPORT int32_t EMX_Uninitialize(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.initialised = false;
  return 1;
}

EMX_EXPORT int32_t EMX_ScanFile(const char* path, EMX_HANDLE parent, uint16_t cleaning, void* context) {
  (void)cleaning;  // spam checks change nothing
  return Scan(path, parent, nullptr, context);
}

EMX_EXPORT int32_t EMX_ScanFileEx(const EMX_SCAN_PARAMS* params) {
  if (!params || params->wSize < sizeof(EMX_SCAN_PARAMS)) {
    Event(EMX_EVENT_ERROR, EMXERROR_INVALIDPARAMETER, 0, nullptr, params ? params->pContext : nullptr);
    return 0;
  }
  return Scan(params->pszPath, params->hParent, params->pszCustomSettings, params->pContext);
}

EMX_EXPORT int32_t EMX_ReportScanningStatus(void) {
  SpamdConfig config;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_state.initialised) return 0;
    config = g_state.spamd;
  }
  return PingSpamd(config, 2000) ? 1 : 0;
}

EMX_EXPORT int32_t EMX_CustomSettings(const char* settings) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.settings = ParseSettings(settings ? settings : "");
  if (g_state.initialised) ReloadLocked();
  return 1;
}

EMX_EXPORT int32_t EMX_ValidateDatabases(const char* directory, void* context) {
  std::string dir = directory && *directory ? directory : DatabaseDir();
  if (dir.back() != '/') dir += '/';
  struct stat st {};
  if (stat((dir + kConfigFile).c_str(), &st) != 0) return 1;  // nothing to validate: defaults
  SpamdConfig config;
  std::string error;
  if (!LoadConfig(dir, config, error)) {
    Event(EMX_EVENT_DBFILE, EMX_DBFILE_INVALID, 0, kConfigFile, context);
    return 0;
  }
  const bool replaces = dir != DatabaseDir() && stat((DatabaseDir() + kConfigFile).c_str(), &st) == 0;
  Event(EMX_EVENT_DBFILE, replaces ? EMX_DBFILE_UPDATED : EMX_DBFILE_NEW, 0, kConfigFile, context);
  return 1;
}

EMX_EXPORT int32_t EMX_ReloadDatabases(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  ReloadLocked();
  return 1;
}

EMX_EXPORT int32_t EMX_AutoReloadOff(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.autoReload = false;
  return 1;
}

EMX_EXPORT int32_t EMX_AutoReloadOn(void) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_state.autoReload = true;
  return 1;
}
