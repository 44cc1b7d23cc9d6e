#pragma once
// What the project's engine modules share, compiled into each module (every
// function has internal linkage, so each module keeps its own copy and finds
// its own file): the link to the host (file table and event callback), the
// module's own directory, database file lists and dates, the versions the
// modules speak, and the common part of the module information record.
#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "standins/scanfw/emx.h"

namespace scanfw::module {

// The file table and event callback the host gave in
// EMX_GetModuleInformation.
struct HostLink {
  std::atomic<const EMX_FILE_TABLE*> files{nullptr};
  std::atomic<EMX_EVENT_CALLBACK> callback{nullptr};

  void Keep(const EMX_FILE_TABLE* table, EMX_EVENT_CALLBACK cb) {
    if (table && table->dwCount >= EMX_FILE_TABLE_COUNT) files = table;
    if (cb) callback = cb;
  }
  // Without a callback, "may the scan go on?" is answered "go on".
  int32_t Event(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) const {
    EMX_EVENT_CALLBACK cb = callback.load();
    return cb ? cb(event, code, flags, text, context) : (event == EMX_EVENT_CONTINUE ? 0 : 1);
  }
};

// Milliseconds of the monotonic clock. A module is a foreign library in the
// host process and keeps its own clock: the host's test clock is not its to see.
static inline uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Directory of the module file this copy is compiled into (with a trailing '/').
static inline std::string ModuleDir() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&ModuleDir), &info) || !info.dli_fname) return "./";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

static inline bool EndsWithI(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  return strncasecmp(s.c_str() + s.size() - n, suffix, n) == 0;
}

static inline uint32_t PackDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  return EMX_PACK_DATE(static_cast<uint32_t>(tm.tm_year + 1900), static_cast<uint32_t>(tm.tm_mon + 1),
                       static_cast<uint32_t>(tm.tm_mday));
}

// The packed modification date of a file, 0 when it cannot be read.
static inline uint32_t ModificationDate(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? PackDate(st.st_mtime) : 0;
}

// Regular files of `dir` (with a trailing '/') that `wanted` accepts by name,
// hidden names left out, sorted.
template <class Wanted>
static std::vector<std::string> DatabaseFiles(const std::string& dir, Wanted wanted) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !wanted(name)) continue;
    struct stat st {};
    if (stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

static inline bool VersionAccepted(uint32_t v) {
  return v == EMX_VERSION_1_18 || v == EMX_VERSION_1_17 || v == EMX_VERSION_1_12 || v == EMX_VERSION_1_11 ||
         v == EMX_VERSION_1_10;
}

// The bytes of the object open under `h` when the host holds it in memory
// (file table slot 15, offered when dwCount covers it) and they are `size`
// bytes long; null when the object must be read through pfnRead. They stay
// valid while `h` is open and nothing writes to the object.
static inline const void* MemoryViewOf(const EMX_FILE_TABLE* files, EMX_HANDLE h, int64_t size) {
  const void* bytes = nullptr;
  int64_t viewSize = 0;
  if (files->dwCount < EMX_FILE_TABLE_COUNT_VIEW || !files->pfnMemoryView ||
      !files->pfnMemoryView(h, &bytes, &viewSize) || viewSize != size)
    return nullptr;
  return bytes;
}

static inline void CopyText(char* dst, size_t size, const std::string& text) {
  size_t n = std::min(size - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

// Checks the version and the record size the host set, clears the record
// (up to what the version holds) and fills in the engine id and texts. False
// when the version or the size is not accepted.
static inline bool BeginModuleInfo(uint32_t version, EMX_MODULE_INFO* info, uint16_t engineId,
                                   const std::string& name, const std::string& vendor) {
  if (!VersionAccepted(version) || !info) return false;
  const uint16_t need = version >= EMX_VERSION_1_18 ? EMX_MODULE_INFO_SIZE : EMX_MODULE_INFO_SIZE_OLD;
  if (info->wSize < need) return false;
  std::memset(reinterpret_cast<char*>(info) + sizeof(info->wSize), 0, need - sizeof(info->wSize));
  info->wModuleId = engineId;
  CopyText(info->szName, sizeof(info->szName), name);
  CopyText(info->szVendor, sizeof(info->szVendor), vendor);
  return true;
}

// One database file of a directory as a module loaded it.
struct DatabaseFile {
  std::string name;
  bool ok = true;      // false: refused and left out
  uint32_t date = 0;   // packed
};

// Reports the refused files as event 5 code 277 without a context (a load
// at initialisation or reload).
static inline void ReportRefused(const HostLink& host, const std::vector<DatabaseFile>& files) {
  for (const DatabaseFile& f : files)
    if (!f.ok) host.Event(EMX_EVENT_DBFILE, EMX_DBFILE_INVALID, 0, f.name.c_str(), nullptr);
}

// Reports the files of a validation of `dir` with the validation's context:
// 277 for a refused file, 17 for one that replaces a file of `inUse`, 16 for
// a new one. True when none was refused and the set loaded (`loaded`).
static inline bool ReportValidation(const HostLink& host, const std::string& dir, const std::string& inUse,
                                    const std::vector<DatabaseFile>& files, bool loaded, void* context) {
  bool allGood = loaded;
  for (const DatabaseFile& f : files) {
    if (!f.ok) {
      allGood = false;
      host.Event(EMX_EVENT_DBFILE, EMX_DBFILE_INVALID, f.date, f.name.c_str(), context);
      continue;
    }
    struct stat st {};
    bool replaces = dir != inUse && stat((inUse + f.name).c_str(), &st) == 0;
    host.Event(EMX_EVENT_DBFILE, replaces ? EMX_DBFILE_UPDATED : EMX_DBFILE_NEW, f.date, f.name.c_str(), context);
  }
  return allGood;
}

// The directory a validation reads: the given one, else the one in use; with
// a trailing '/'.
static inline std::string ValidationDir(const char* directory, const std::string& inUse) {
  std::string dir = directory && *directory ? directory : inUse;
  if (dir.back() != '/') dir += '/';
  return dir;
}

// Whether an EMX_ScanFileEx record can be read; reports
// EMXERROR_INVALIDPARAMETER when not.
static inline bool ScanParamsOk(const HostLink& host, const EMX_SCAN_PARAMS* params) {
  if (params && params->wSize >= sizeof(EMX_SCAN_PARAMS)) return true;
  host.Event(EMX_EVENT_ERROR, EMXERROR_INVALIDPARAMETER, 0, nullptr, params ? params->pContext : nullptr);
  return false;
}

// Whether the blank-separated per-call settings hold `word` as a whole word.
static inline bool HasSettingWord(const char* settings, const char* word) {
  if (!settings || !word) return false;
  const size_t n = std::strlen(word);
  for (const char* p = settings; (p = std::strstr(p, word)) != nullptr; p += n) {
    const bool starts = p == settings || p[-1] == ' ' || p[-1] == '\t';
    const bool ends = p[n] == 0 || p[n] == ' ' || p[n] == '\t';
    if (starts && ends) return true;
  }
  return false;
}

// Automatic reloading: on by default (EMX_AutoReloadOff/On); a scan looks
// for changed database files at most once a period.
class AutoReload {
 public:
  explicit AutoReload(uint64_t periodMs) : m_periodMs(periodMs) {}
  void Set(bool on) { m_on = on; }
  // After a reload: the next look is a period away.
  void Loaded() { m_last = NowMs(); }
  // True for the one caller that is to look now.
  bool Due() {
    if (!m_on.load()) return false;
    const uint64_t now = NowMs();
    uint64_t last = m_last.load();
    return now - last >= m_periodMs && m_last.compare_exchange_strong(last, now);
  }

 private:
  const uint64_t m_periodMs;
  std::atomic<bool> m_on{true};
  std::atomic<uint64_t> m_last{0};
};

// The database date (packed) and, from 1.18, the build number of the
// database version.
static inline void SetDatabaseInfo(uint32_t version, EMX_MODULE_INFO* info, uint32_t date, uint32_t build) {
  info->wDbYear = static_cast<uint16_t>(date >> 16);
  info->bDbMonth = static_cast<uint8_t>(date >> 8);
  info->bDbDay = static_cast<uint8_t>(date);
  if (version >= EMX_VERSION_1_18) info->dwDbVersionBuild = build;
}

}  // namespace scanfw::module
