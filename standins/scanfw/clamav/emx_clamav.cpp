// Engine module for engine id 10010 on libclamav.
//
// Signatures: every database file libclamav knows (by extension) in the
// engine's database directory, "databases/10010/" beside this module; the
// build places the project's own test signatures there and an administrator
// may add any other database. Objects are reached only through the server's
// file table: one the server holds in memory is scanned in place (its memory
// view), any other through an fmap whose read callback seeks and reads the
// server handle. Archive and mail unpacking stay off unless the call asks
// for them (EMX_SETTING_UNPACK, EMX_SETTING_UNPACK_MAIL: the server walks
// the containers it can read itself and hands over those it cannot); each
// object libclamav takes out then goes to the server as an inner-object
// event before it is scanned, and the server's answer can end the scan, so
// the request's unpacking budget holds; when the call asks for them
// (EMX_SETTING_INNER_DATA) its bytes follow as an event of their own, for
// the server's engines that cannot open the container, and the server may
// answer that it knows them clean: libclamav then passes over the object and
// what is in it. Detections whose name starts with "PUA." are reported as
// greyware. libclamav's per-scan scratch folders go below the folder the
// server names (EMX_SetScratchDirectory), else libclamav's default.
//
// libclamav's own clean cache stays off: it would answer for bytes without
// knowing what a scan was allowed to open when it learned them (a scan with
// archive parsing off teaching "clean" to one that opens archives). The
// server keeps the verdicts instead, for the reading that made them; each
// database set put in use is announced to it (EMX_EVENT_DATABASES).
//
// libclamav reports much of what keeps it from looking at all of an object
// only in its log and then answers "clean": no scratch folder, a full disk,
// a failed write or allocation. Every error it logs during a scan fails the
// scan (the detection of a real signature still stands). Its own limits
// (size, files, depth, scan time) end unpacking with a
// "Heuristics.Limits.Exceeded." name, reported to the server as a limit,
// never as clean.
#include <clamav.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "standins/scanfw/containers/budget.h"
#include "standins/scanfw/emx_exports.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/module_support.h"

namespace {

using namespace scanfw::module;

constexpr uint16_t kEngineId = 10010;
constexpr uint32_t kAutoReloadPeriodMs = 60000;
constexpr uint64_t kContinueQueryBytes = 4u << 20;  // ask "may the scan go on?" this often
constexpr unsigned kLoadOptions = CL_DB_STDOPT | CL_DB_PUA;
// The largest object handed to libclamav at all.
constexpr int64_t kMaxObjectSize = 0x7FFFFFFF;
// libclamav's own limits: what one scan may take in (the scanned object and
// all it unpacks) and what one object it unpacks or decodes may grow to,
// both one scan's share of the scratch folder; members and depth just above
// the server's budget's. libclamav holds them per compiled engine, so they
// bound what any one scan writes into the scratch folder, and keeps in
// memory for one object (a PDF stream it inflates), whatever the request:
// the scans beside it keep their room. Where a request's own limits are
// lower, the server's budget, told of every inner object, ends unpacking
// first. A request past them is never answered clean.
constexpr uint64_t kUnpackMaxFileSize = velmoran::containers::kEngineScanShareBytes;
constexpr uint64_t kUnpackMaxScanSize = velmoran::containers::kEngineScanShareBytes;
constexpr uint32_t kUnpackMaxFiles = velmoran::containers::kHardMaxMembers + 1;
constexpr uint32_t kUnpackMaxRecursion = velmoran::containers::kHardMaxDepth + 1;
// The start of the names libclamav gives a scan that went past a limit.
constexpr const char kLimitNamePrefix[] = "Heuristics.Limits.Exceeded.";

// One compiled signature set.
struct Engine {
  cl_engine* engine = nullptr;
  unsigned signatures = 0;
  uint32_t newestDate = 0;  // packed year/month/day
  ~Engine() {
    if (engine) cl_engine_free(engine);
  }
};

HostLink g_host;

std::mutex g_stateLock;  // guards g_engine, g_stat, g_statValid, g_scratchDir
std::shared_ptr<Engine> g_engine;
std::string g_scratchDir;  // empty: libclamav's default
cl_stat g_stat{};
bool g_statValid = false;
AutoReload g_autoReload(kAutoReloadPeriodMs);
std::mutex g_reloadLock;  // one reload at a time

int32_t Event(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) {
  return g_host.Event(event, code, flags, text, context);
}

// The engine's own database directory (with a trailing '/').
std::string DatabaseDir() { return scanfw::DatabaseDirectory(ModuleDir(), kEngineId); }

// File kinds libclamav loads from a database directory.
bool IsDatabaseFile(const std::string& name) {
  static const char* const kExt[] = {
      ".cvd", ".cld", ".cud", ".hdb", ".hdu", ".hsb", ".hsu", ".mdb", ".mdu", ".msb", ".msu",
      ".imp", ".ndb", ".ndu", ".ldb", ".ldu", ".sdb", ".zmd", ".rmd", ".idb", ".fp", ".sfp",
      ".gdb", ".pdb", ".wdb", ".cdb", ".cbc", ".crb", ".cat", ".ftm", ".ign", ".ign2",
      ".yar", ".yara", ".pwdb"};
  for (const char* ext : kExt)
    if (EndsWithI(name, ext)) return true;
  return false;
}

// Build date of a signed database, else the file's modification date.
uint32_t FileDate(const std::string& path) {
  if (EndsWithI(path, ".cvd") || EndsWithI(path, ".cld") || EndsWithI(path, ".cud")) {
    if (cl_cvd* head = cl_cvdhead(path.c_str())) {
      uint32_t date = head->stime ? PackDate(static_cast<time_t>(head->stime)) : 0;
      cl_cvdfree(head);
      if (date) return date;
    }
  }
  return ModificationDate(path);
}

std::vector<std::string> DatabaseFiles(const std::string& dir) { return scanfw::module::DatabaseFiles(dir, IsDatabaseFile); }

// libclamav's hook for every object it is about to scan, the scanned one
// (level 0) and those it took out of it: the latter go to the server, whose
// "stop" ends the scan (CL_VIRUS here ends it; no detection is reported for
// it) and whose "known clean" passes over the object (CL_BREAK: libclamav
// neither scans nor opens it and counts it clean).
cl_error_t InspectInnerObject(int, const char*, const char**, size_t, const char* name, size_t size, const char*,
                              uint32_t level, uint32_t, void* context);
// libclamav's word of a detection; it names some (a limit on the scanned
// object itself) only here.
void NoteDetection(int, const char* virname, void* context);

cl_engine* NewEngine() {
  std::string scratch;
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    scratch = g_scratchDir;
  }
  cl_engine* e = cl_engine_new();
  if (!e) return nullptr;
  if (!scratch.empty() && cl_engine_set_str(e, CL_ENGINE_TMPDIR, scratch.c_str()) != CL_SUCCESS) {
    cl_engine_free(e);
    return nullptr;
  }
  cl_engine_set_num(e, CL_ENGINE_KEEPTMP, 0);  // scratch files go with their scan
  cl_engine_set_num(e, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_set_num(e, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(kUnpackMaxFileSize));
  cl_engine_set_num(e, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(kUnpackMaxScanSize));
  cl_engine_set_num(e, CL_ENGINE_MAX_FILES, kUnpackMaxFiles);
  cl_engine_set_num(e, CL_ENGINE_MAX_RECURSION, kUnpackMaxRecursion);
#ifdef EMX_CLAMAV_MAX_SCAN_TIME_MS
  // The tests' build: a scan-time limit any unpacking reaches.
  cl_engine_set_num(e, CL_ENGINE_MAX_SCANTIME, EMX_CLAMAV_MAX_SCAN_TIME_MS);
#endif
  cl_engine_set_clcb_file_inspection(e, InspectInnerObject);
  cl_engine_set_clcb_virus_found(e, NoteDetection);
  return e;
}

// Loads every database file of `dir` into a new engine and compiles it. A
// file libclamav refuses is marked bad and the engine is rebuilt without it,
// so one broken file does not take the others down. Null when no engine could
// be built at all.
std::shared_ptr<Engine> LoadDirectory(const std::string& dir, std::vector<DatabaseFile>* files) {
  files->clear();
  for (const std::string& name : DatabaseFiles(dir)) files->push_back({name, true, FileDate(dir + name)});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto engine = std::make_shared<Engine>();
    engine->engine = NewEngine();
    if (!engine->engine) return nullptr;
    bool failed = false;
    for (DatabaseFile& f : *files) {
      if (!f.ok) continue;
      unsigned sigs = 0;
      if (cl_load((dir + f.name).c_str(), engine->engine, &sigs, kLoadOptions) != CL_SUCCESS) {
        f.ok = false;
        failed = true;
        continue;
      }
      engine->signatures += sigs;
      engine->newestDate = std::max(engine->newestDate, f.date);
    }
    if (failed && attempt == 0) continue;  // start over without the bad files
    if (cl_engine_compile(engine->engine) != CL_SUCCESS) return nullptr;
    return engine;
  }
  return nullptr;
}

std::shared_ptr<Engine> CurrentEngine() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  return g_engine;
}

// (Re)builds the engine from the database directory and puts it in place.
bool Reload() {
  std::lock_guard<std::mutex> serial(g_reloadLock);
  const std::string dir = DatabaseDir();
  std::vector<DatabaseFile> files;
  std::shared_ptr<Engine> engine = LoadDirectory(dir, &files);
  ReportRefused(g_host, files);
  if (!engine) return false;
  if (engine->signatures == 0)
    Event(EMX_EVENT_ERROR, EMXERROR_NODBFILE, 0, dir.c_str(), nullptr);
  std::shared_ptr<Engine> old;
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    old = std::move(g_engine);
    g_engine = std::move(engine);
    if (g_statValid) cl_statfree(&g_stat);
    g_statValid = cl_statinidir(dir.c_str(), &g_stat) == CL_SUCCESS;
  }
  g_autoReload.Loaded();
  Event(EMX_EVENT_DATABASES, 0, kEngineId, nullptr, nullptr);
  return true;  // `old` goes once the last scan that holds it ends
}

// With automatic reloading on, looks at the database directory at most once a
// period and reloads when a file changed.
void AutoReloadCheck() {
  if (!g_autoReload.Due()) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    changed = g_statValid && g_engine && cl_statchkdir(&g_stat) == 1;
  }
  if (changed) Reload();
}

// Read side of one scan: the server handle behind libclamav's fmap. Only a
// scan for a request (one with a context) asks whether it may go on.
struct ScanObject {
  const EMX_FILE_TABLE* files = nullptr;
  EMX_HANDLE handle = EMX_INVALID_HANDLE;
  int64_t size = 0;
  void* context = nullptr;
  uint64_t sinceQuery = 0;
  bool unpack = false;    // the call asked for containers to be opened
  bool handOver = false;  // ... and for the bytes of what it takes out
  bool readFailed = false;
  bool stopped = false;       // the server said stop while the object was read
  bool innerStopped = false;  // the server said stop at an inner object
  std::string detection;      // the first name libclamav reported
  std::string engineError;    // the first error libclamav logged during the scan
};

// The scan running on this thread: libclamav logs on the scanning thread,
// some errors before it knows the scan's context.
thread_local ScanObject* t_scanning = nullptr;

class Scanning {
 public:
  explicit Scanning(ScanObject* obj) { t_scanning = obj; }
  ~Scanning() { t_scanning = nullptr; }
  Scanning(const Scanning&) = delete;
  Scanning& operator=(const Scanning&) = delete;
};

void NoteDetection(int, const char* virname, void* context) {
  auto* obj = static_cast<ScanObject*>(context);
  if (obj && virname && obj->detection.empty()) obj->detection = virname;
}

// libclamav's log: its errors during a scan are kept for that scan; the
// rest stays out of the host's output.
void Messages(enum cl_msg severity, const char*, const char* msg, void*) {
  if (severity != CL_MSG_ERROR || !t_scanning || !t_scanning->engineError.empty()) return;
  std::string text = msg && *msg ? msg : "libclamav error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
  t_scanning->engineError = text.substr(0, 400);
}

// The EMX error code of a libclamav log error.
uint16_t ErrorCodeOf(const std::string& text) {
  auto has = [&](const char* word) { return strcasestr(text.c_str(), word) != nullptr; };
  if (has("memory") || has("alloc")) return EMXERROR_NOMEM;
  if (has("temporary") || has("tmp") || has("write") || has("create")) return EMXERROR_FILEWRITE;
  return EMXERROR_UNKNOWN;
}

// The limit a "Heuristics.Limits.Exceeded." name stands for. Its scan-time
// limit (MaxScanTime), which an object that unpacks to much reaches first
// on a busy machine, is a limit like the others: a verdict the scanners act
// on once, where a failed scan would be tried again and again.
uint16_t LimitOf(const std::string& name) {
  const std::string what = name.substr(sizeof(kLimitNamePrefix) - 1);
  if (what.rfind("MaxRecursion", 0) == 0) return EMX_LIMIT_DEPTH;
  if (what.rfind("MaxFiles", 0) == 0) return EMX_LIMIT_FILES;
  if (what.rfind("MaxScanTime", 0) == 0) return EMX_LIMIT_TIME;
  return EMX_LIMIT_SIZE;
}

off_t ReadAt(void* h, void* buf, size_t count, off_t offset) {
  auto* obj = static_cast<ScanObject*>(h);
  if (obj->stopped) return -1;  // the server said stop: nothing more is read, nor asked
  obj->sinceQuery += count;
  if (obj->context && obj->sinceQuery >= kContinueQueryBytes) {
    obj->sinceQuery = 0;
    if (Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, obj->context) == 1) {
      obj->stopped = true;
      return -1;
    }
  }
  if (obj->files->pfnSeek(obj->handle, offset, EMX_SEEK_SET) != offset) {
    obj->readFailed = true;
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(count - done, 1u << 20));
    uint32_t got = 0;
    if (!obj->files->pfnRead(obj->handle, static_cast<char*>(buf) + done, want, &got)) {
      obj->readFailed = true;
      return -1;
    }
    if (got == 0) {
      // The object ended before its size: what libclamav did not get it
      // did not look at.
      if (static_cast<int64_t>(offset) + static_cast<int64_t>(done) < obj->size) {
        obj->readFailed = true;
        return -1;
      }
      break;
    }
    done += got;
  }
  return static_cast<off_t>(done);
}

cl_error_t InspectInnerObject(int, const char*, const char**, size_t, const char* name, size_t size, const char* buffer,
                              uint32_t level, uint32_t, void* context) {
  auto* obj = static_cast<ScanObject*>(context);
  if (!obj || !obj->unpack || level == 0) return CL_CLEAN;
  const uint16_t code = static_cast<uint16_t>(std::min<uint32_t>(level, 0xFFFF));
  const uint32_t bytes = static_cast<uint32_t>(std::min<size_t>(size, 0xFFFFFFFFu));
  bool stop = Event(EMX_EVENT_INNER_OBJECT, code, bytes, name, obj->context) != 0;
  if (!stop && obj->handOver && size > 0) {
    if (size > 0xFFFFFFFFu) {
      Event(EMX_EVENT_LIMIT, EMX_LIMIT_SIZE, 0, nullptr, obj->context);
      stop = true;
    } else if (!buffer) {
      // Bytes libclamav could not give are bytes the server's other engines
      // never see: the scan fails.
      obj->readFailed = true;
      stop = true;
    } else {
      const int32_t answer = Event(EMX_EVENT_INNER_DATA, code, bytes, buffer, obj->context);
      if (answer == EMX_INNER_KNOWN_CLEAN) return CL_BREAK;
      stop = answer != 0;
    }
  }
  if (!stop) return CL_CLEAN;
  obj->innerStopped = true;
  return CL_VIRUS;
}

std::string DetectionName(const char* virname) {
  std::string name = virname ? virname : "";
  static const char kSuffix[] = ".UNOFFICIAL";  // libclamav's mark on unsigned databases
  if (EndsWithI(name, kSuffix)) name.resize(name.size() - (sizeof(kSuffix) - 1));
  return name;
}

// What a call's settings ask: which containers libclamav opens, and whether
// the bytes of what it takes out go to the server.
struct ScanMode {
  bool archives = false;
  bool mails = false;
  bool innerData = false;
};

ScanMode ModeOf(const char* settings) {
  ScanMode m;
  m.archives = HasSettingWord(settings, EMX_SETTING_UNPACK);
  m.mails = m.archives && HasSettingWord(settings, EMX_SETTING_UNPACK_MAIL);
  m.innerData = m.archives && HasSettingWord(settings, EMX_SETTING_INNER_DATA);
  return m;
}

int32_t Scan(const char* path, EMX_HANDLE parent, void* context, const ScanMode& mode) {
  const EMX_FILE_TABLE* files = g_host.files.load();
  std::shared_ptr<Engine> engine = CurrentEngine();
  if (!files || !engine) {
    Event(EMX_EVENT_ERROR, EMXERROR_NOTINIT, 0, nullptr, context);
    return 0;
  }
  if (!path) {
    Event(EMX_EVENT_ERROR, EMXERROR_INVALIDPARAMETER, 0, nullptr, context);
    return 0;
  }
  ScanObject obj;
  obj.files = files;
  obj.context = context;
  obj.unpack = mode.archives && context != nullptr;
  obj.handOver = obj.unpack && mode.innerData;
  obj.handle = files->pfnOpen(parent, path, EMX_OPEN_READ, 0, 0, 0);
  if (obj.handle == EMX_INVALID_HANDLE || obj.handle == EMX_NO_HANDLE) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEOPEN, 0, nullptr, context);
    return 0;
  }
  int32_t ok = 1;
  const int64_t size = obj.size = files->pfnSize(obj.handle);
  if (size < 0) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
    ok = 0;
  } else if (size > kMaxObjectSize) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILESIZE, 0, nullptr, context);
    ok = 0;
  } else if (context && Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, context) == 1) {
    ok = 0;  // dropped or past its deadline: the server knows why
  } else if (size > 0) {
    // An object the server holds in memory is scanned where it lies; the
    // view stays valid while the handle is open and this scan writes nothing.
    const void* bytes = MemoryViewOf(files, obj.handle, size);
    cl_fmap_t* map = bytes ? cl_fmap_open_memory(bytes, static_cast<size_t>(size))
                           : cl_fmap_open_handle(&obj, 0, static_cast<size_t>(size), ReadAt, 1);
    if (!map) {
      Event(EMX_EVENT_ERROR, EMXERROR_NOMEM, 0, nullptr, context);
      ok = 0;
    } else {
      cl_scan_options options{};
      options.parse = ~0u;
      if (!obj.unpack) options.parse &= ~static_cast<uint32_t>(CL_SCAN_PARSE_ARCHIVE);
      if (!obj.unpack || !mode.mails) options.parse &= ~static_cast<uint32_t>(CL_SCAN_PARSE_MAIL);
      // A limit reached is named, not passed over as clean.
      options.heuristic |= CL_SCAN_HEURISTIC_EXCEEDS_MAX;
      const char* virname = nullptr;
      unsigned long scanned = 0;
      cl_error_t rc;
      {
        Scanning scanning(&obj);
        rc = cl_scanmap_callback(map, path, &virname, &scanned, engine->engine, &options, &obj);
      }
      cl_fmap_close(map);
      const std::string found = virname ? std::string(virname) : obj.detection;
      const bool limit = rc == CL_VIRUS && found.rfind(kLimitNamePrefix, 0) == 0;
      bool detected = false;
      if (rc == CL_VIRUS && obj.innerStopped) {
        rc = CL_CLEAN;  // ended at the server's word: no verdict of this engine
      } else if (rc == CL_VIRUS && !limit) {
        std::string name = DetectionName(found.c_str());
        uint32_t flags = name.compare(0, 4, "PUA.") == 0 ? EMX_DETECT_GREYWARE : 0;
        Event(EMX_EVENT_DETECTION, EMX_ACTION_NONE, flags, name.c_str(), context);
        detected = true;
      }
      // libclamav may pass over a failed read, or an error it only logs, as
      // "clean": the read side and the log decide.
      if (obj.stopped) {
        ok = 0;
      } else if (obj.readFailed) {
        Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
        ok = 0;
      } else if (!obj.engineError.empty() && !detected) {
        Event(EMX_EVENT_ERROR, ErrorCodeOf(obj.engineError), 0, obj.engineError.c_str(), context);
        ok = 0;
      } else if (limit) {
        Event(EMX_EVENT_LIMIT, LimitOf(found), 0, found.c_str(), context);
      } else if (rc != CL_CLEAN && rc != CL_VIRUS) {
        Event(EMX_EVENT_ERROR, EMXERROR_UNKNOWN, static_cast<uint32_t>(rc), cl_strerror(rc), context);
        ok = 0;
      }
    }
  }
  files->pfnClose(obj.handle);
  return ok;
}

std::once_flag g_initOnce;
bool g_initOk = false;

// libclamav sets up tables for some of its parsers once (its mail parser
// among them) and keeps them for the life of the library: it stays loaded
// when this module is unloaded or reloaded, so they are made once and stay
// reachable instead of being lost with each unload.
void KeepLibraryLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&cl_init), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool InitLibrary() {
  std::call_once(g_initOnce, [] {
    KeepLibraryLoaded();
    cl_set_clcb_msg(Messages);
    g_initOk = cl_init(CL_INIT_DEFAULT) == CL_SUCCESS;
  });
  return g_initOk;
}

}  // namespace

EMX_EXPORT int32_t EMX_GetModuleInformation(uint32_t version, EMX_MODULE_INFO* info,
                                            const EMX_FILE_TABLE* files, EMX_EVENT_CALLBACK callback) {
  const char* lib = cl_retver();
  if (!BeginModuleInfo(version, info, kEngineId, "Tervel (libclamav)",
                       std::string("Quillet; signatures scanned by libclamav ") + (lib ? lib : "")))
    return 0;
  g_host.Keep(files, callback);
  unsigned major = 0, minor = 0, build = 0;
  std::sscanf(lib ? lib : "", "%u.%u.%u", &major, &minor, &build);
  info->wVersionMajor = static_cast<uint16_t>(major);
  info->wVersionMinor = static_cast<uint16_t>(minor);
  info->wVersionBuild = static_cast<uint16_t>(build);

  uint32_t date = 0;
  unsigned signatures = 0;
  if (std::shared_ptr<Engine> engine = CurrentEngine()) {
    date = engine->newestDate;
    signatures = engine->signatures;
  } else {
    const std::string dir = DatabaseDir();
    for (const std::string& name : DatabaseFiles(dir)) date = std::max(date, FileDate(dir + name));
  }
  SetDatabaseInfo(version, info, date, signatures);
  return 1;
}

EMX_EXPORT int32_t EMX_Initialize(void) {
  if (!InitLibrary()) {
    Event(EMX_EVENT_ERROR, EMXERROR_MALFUNCTION, 0, "libclamav initialization failed", nullptr);
    return 0;
  }
  if (CurrentEngine()) return 1;
  return Reload() ? 1 : 0;
}

EMX_EXPORT int32_t EMX_Uninitialize(void) {
  std::lock_guard<std::mutex> serial(g_reloadLock);
  std::shared_ptr<Engine> old;
  std::lock_guard<std::mutex> lock(g_stateLock);
  old = std::move(g_engine);
  if (g_statValid) cl_statfree(&g_stat);
  g_statValid = false;
  return 1;
}

EMX_EXPORT int32_t EMX_ScanFile(const char* path, EMX_HANDLE parent, uint16_t cleaning, void* context) {
  (void)cleaning;  // libclamav detects; it does not disinfect
  AutoReloadCheck();
  return Scan(path, parent, context, ScanMode{});
}

EMX_EXPORT int32_t EMX_ScanFileEx(const EMX_SCAN_PARAMS* params) {
  if (!ScanParamsOk(g_host, params)) return 0;
  AutoReloadCheck();
  return Scan(params->pszPath, params->hParent, params->pContext, ModeOf(params->pszCustomSettings));
}

EMX_EXPORT int32_t EMX_ReportScanningStatus(void) {
  std::shared_ptr<Engine> engine = CurrentEngine();
  return engine && engine->signatures > 0 ? 1 : 0;
}

EMX_EXPORT int32_t EMX_CustomSettings(const char* settings) {
  (void)settings;  // this engine takes no settings
  return 1;
}

EMX_EXPORT int32_t EMX_ValidateDatabases(const char* directory, void* context) {
  const std::string dir = ValidationDir(directory, DatabaseDir());
  if (!InitLibrary()) return 0;
  std::vector<DatabaseFile> files;
  std::shared_ptr<Engine> scratch = LoadDirectory(dir, &files);
  return ReportValidation(g_host, dir, DatabaseDir(), files, scratch != nullptr, context) ? 1 : 0;
}

EMX_EXPORT int32_t EMX_ReloadDatabases(void) { return Reload() ? 1 : 0; }

EMX_EXPORT int32_t EMX_AutoReloadOff(void) {
  g_autoReload.Set(false);
  return 1;
}

EMX_EXPORT int32_t EMX_SetScratchDirectory(const char* directory) {
  const std::string wanted = directory ? directory : "";
  bool rebuild = false;
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    if (g_scratchDir == wanted) return 1;
    g_scratchDir = wanted;
    rebuild = g_engine != nullptr;
  }
  // A compiled engine keeps its folder: the one in use is rebuilt, running
  // scans finish on the old one.
  return !rebuild || Reload() ? 1 : 0;
}

EMX_EXPORT int32_t EMX_AutoReloadOn(void) {
  g_autoReload.Set(true);
  return 1;
}

EMX_EXPORT uint32_t EMX_GetCapabilities(void) { return EMX_CAPABILITY_CONTENT_VERDICTS; }
