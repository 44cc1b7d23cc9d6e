// Engine module for engine id 70001 on libyara.
//
// Rules: every source (".yar", ".yara") and compiled (".yarc") rule file of
// the engine's database directory, "databases/70001/" beside this module;
// the build places the project's own rules there and an administrator may add
// others. Sources are compiled together, each file in a namespace of its own;
// a file that does not compile or load is reported and left out. Rule files
// are taken only from the module's own account or root and only when no one
// else may write them: compiled rules are code for libyara's virtual machine.
// An include names a file of the same directory, under the same rule.
//
// Objects are read only through the server's file table, whole, into memory
// (up to kMaxObjectSize); a verdict depends on the bytes and the rules alone
// (no outside variables), and each rule set put in use is announced to the
// server (EMX_EVENT_DATABASES). Each matching rule is one detection: its "name"
// meta text, else the rule's identifier; a "greyware" meta that is true or a
// name starting with "PUA." marks it greyware.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yara.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "standins/scanfw/emx_exports.h"
#include "standins/scanfw/engine_dirs.h"
#include "standins/scanfw/module_support.h"

namespace {

using namespace scanfw::module;

constexpr uint32_t kEngineId = 70001;
// The information record has 16 bits for the id: they carry its low half.
constexpr uint16_t kRecordEngineId = static_cast<uint16_t>(kEngineId & 0xFFFF);
constexpr uint32_t kAutoReloadPeriodMs = 60000;
constexpr uint64_t kContinueQueryBytes = 4u << 20;  // ask "may the scan go on?" this often
constexpr uint32_t kReadBlock = 1u << 20;
// The largest object read whole for matching (above the default acceptable
// unpacked size of archive members).
constexpr int64_t kMaxObjectSize = int64_t{256} << 20;
// The largest rule file read.
constexpr off_t kMaxDatabaseFileSize = off_t{64} << 20;

HostLink g_host;

int32_t Event(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) {
  return g_host.Event(event, code, flags, text, context);
}

std::string DatabaseDir() { return scanfw::DatabaseDirectory(ModuleDir(), kEngineId); }

bool IsSourceFile(const std::string& name) { return EndsWithI(name, ".yar") || EndsWithI(name, ".yara"); }
bool IsDatabaseFile(const std::string& name) { return IsSourceFile(name) || EndsWithI(name, ".yarc"); }

// A rule file the module may take: a regular file (no link followed) of this
// account or root that no one else may write, in a directory of the same
// kind. The open descriptor, or -1.
int OpenTrusted(const std::string& dir, const std::string& name) {
  auto trusted = [](const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
  };
  struct stat dst {};
  if (stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !trusted(dst)) return -1;
  int fd = ::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st) || st.st_size > kMaxDatabaseFileSize) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadTrusted(const std::string& dir, const std::string& name, std::string* text) {
  int fd = OpenTrusted(dir, name);
  if (fd < 0) return false;
  text->clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// ---- rule sets ---------------------------------------------------------------

// The rules in use: one compiled set of all sources and one per compiled file.
struct RuleSet {
  std::vector<YR_RULES*> sets;
  unsigned rules = 0;
  uint32_t newestDate = 0;
  RuleSet() = default;
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;
  ~RuleSet() {
    for (YR_RULES* r : sets) yr_rules_destroy(r);
  }
};

struct CompileContext {
  std::string dir;
  bool failed = false;
};

void CompilerMessage(int level, const char*, int, const YR_RULE*, const char*, void* user) {
  if (level == YARA_ERROR_LEVEL_ERROR) static_cast<CompileContext*>(user)->failed = true;
}

// Includes name files of the rule directory only.
const char* IncludeFile(const char* name, const char*, const char*, void* user) {
  const std::string n = name ? name : "";
  if (n.empty() || n.find('/') != std::string::npos || n[0] == '.') return nullptr;
  std::string text;
  if (!ReadTrusted(static_cast<CompileContext*>(user)->dir, n, &text)) return nullptr;
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void FreeInclude(const char* text, void*) { std::free(const_cast<char*>(text)); }

// A compiler set up for the rule directory; null when none can be made.
YR_COMPILER* NewCompiler(CompileContext* ctx) {
  YR_COMPILER* c = nullptr;
  if (yr_compiler_create(&c) != ERROR_SUCCESS) return nullptr;
  yr_compiler_set_callback(c, CompilerMessage, ctx);
  yr_compiler_set_include_callback(c, IncludeFile, FreeInclude, ctx);
  return c;
}

// Compiles `sources` (name, text) together; null on any error.
YR_RULES* CompileSources(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& sources) {
  CompileContext ctx{dir};
  YR_COMPILER* c = NewCompiler(&ctx);
  if (!c) return nullptr;
  for (const auto& [name, text] : sources) {
    if (yr_compiler_add_string(c, text.c_str(), name.c_str()) != 0) ctx.failed = true;
    if (ctx.failed) break;  // a compiler that reported an error takes nothing more
  }
  YR_RULES* rules = nullptr;
  if (ctx.failed || yr_compiler_get_rules(c, &rules) != ERROR_SUCCESS) rules = nullptr;
  yr_compiler_destroy(c);
  return rules;
}

size_t ReadStream(void* ptr, size_t size, size_t count, void* user) {
  return std::fread(ptr, size, count, static_cast<FILE*>(user));
}

YR_RULES* LoadCompiled(const std::string& dir, const std::string& name) {
  int fd = OpenTrusted(dir, name);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  YR_STREAM stream{f, ReadStream, nullptr};
  YR_RULES* rules = nullptr;
  if (yr_rules_load_stream(&stream, &rules) != ERROR_SUCCESS) rules = nullptr;
  std::fclose(f);
  return rules;
}

unsigned CountRules(YR_RULES* rules) {
  unsigned n = 0;
  const YR_RULE* rule;
  yr_rules_foreach(rules, rule) {
    (void)rule;
    ++n;
  }
  return n;
}

// Loads every rule file of `dir`. A file that does not compile or load on its
// own is marked bad and left out. Null only when nothing could be built.
std::shared_ptr<RuleSet> LoadDirectory(const std::string& dir, std::vector<DatabaseFile>* files) {
  files->clear();
  auto set = std::make_shared<RuleSet>();
  std::vector<std::pair<std::string, std::string>> sources;
  for (const std::string& name : DatabaseFiles(dir, IsDatabaseFile)) {
    DatabaseFile f{name, true, ModificationDate(dir + name)};
    if (IsSourceFile(name)) {
      std::string text;
      YR_RULES* alone = ReadTrusted(dir, name, &text) ? CompileSources(dir, {{name, text}}) : nullptr;
      f.ok = alone != nullptr;
      if (alone) {
        yr_rules_destroy(alone);
        sources.emplace_back(name, std::move(text));
      }
    } else if (YR_RULES* compiled = LoadCompiled(dir, name)) {
      set->sets.push_back(compiled);
    } else {
      f.ok = false;
    }
    if (f.ok) set->newestDate = std::max(set->newestDate, f.date);
    files->push_back(f);
  }
  if (!sources.empty()) {
    YR_RULES* all = CompileSources(dir, sources);
    if (!all) return nullptr;  // each file compiled alone: only memory can fail here
    set->sets.push_back(all);
  }
  for (YR_RULES* r : set->sets) set->rules += CountRules(r);
  return set;
}

// Name, size and time of every rule file: what automatic reloading compares.
std::vector<std::string> Snapshot(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : DatabaseFiles(dir, IsDatabaseFile)) {
    struct stat st {};
    if (stat((dir + name).c_str(), &st) == 0)
      out.push_back(name + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec));
  }
  return out;
}

std::mutex g_stateLock;  // guards g_rules and g_snapshot
std::shared_ptr<RuleSet> g_rules;
std::vector<std::string> g_snapshot;
AutoReload g_autoReload(kAutoReloadPeriodMs);
std::mutex g_reloadLock;  // one reload at a time

std::shared_ptr<RuleSet> CurrentRules() {
  std::lock_guard<std::mutex> lock(g_stateLock);
  return g_rules;
}

bool Reload() {
  std::lock_guard<std::mutex> serial(g_reloadLock);
  const std::string dir = DatabaseDir();
  std::vector<DatabaseFile> files;
  std::shared_ptr<RuleSet> set = LoadDirectory(dir, &files);
  ReportRefused(g_host, files);
  if (!set) return false;
  if (set->rules == 0) Event(EMX_EVENT_ERROR, EMXERROR_NODBFILE, 0, dir.c_str(), nullptr);
  std::shared_ptr<RuleSet> old;
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    old = std::move(g_rules);
    g_rules = std::move(set);
    g_snapshot = Snapshot(dir);
  }
  g_autoReload.Loaded();
  Event(EMX_EVENT_DATABASES, 0, kEngineId, nullptr, nullptr);
  return true;  // `old` goes once the last scan that holds it ends
}

void AutoReloadCheck() {
  if (!g_autoReload.Due()) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(g_stateLock);
    changed = g_rules && Snapshot(DatabaseDir()) != g_snapshot;
  }
  if (changed) Reload();
}

// ---- scanning ------------------------------------------------------------------

struct Match {
  std::string name;
  bool greyware = false;
};

int OnScanMessage(YR_SCAN_CONTEXT*, int message, void* data, void* user) {
  if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
  const YR_RULE* rule = static_cast<const YR_RULE*>(data);
  Match m{rule->identifier ? rule->identifier : "", false};
  const YR_META* meta;
  yr_rule_metas_foreach(rule, meta) {
    const std::string id = meta->identifier ? meta->identifier : "";
    if (id == "name" && meta->type == META_TYPE_STRING && meta->string && *meta->string) m.name = meta->string;
    if (id == "greyware" && meta->type == META_TYPE_BOOLEAN && meta->integer) m.greyware = true;
  }
  if (m.name.compare(0, 4, "PUA.") == 0) m.greyware = true;
  static_cast<std::vector<Match>*>(user)->push_back(std::move(m));
  return CALLBACK_CONTINUE;
}

// Reads the object whole, asking "may the scan go on?" every few MiB when
// the scan is for a request. False with the error event already raised, or
// (stopped) without one.
bool ReadObject(const EMX_FILE_TABLE* files, EMX_HANDLE h, int64_t size, void* context, std::string* out) {
  out->resize(static_cast<size_t>(size));
  uint64_t sinceQuery = 0;
  size_t have = 0;
  while (have < out->size()) {
    if (context && sinceQuery >= kContinueQueryBytes) {
      sinceQuery = 0;
      if (Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, context) == 1) return false;
    }
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(out->size() - have, kReadBlock));
    uint32_t got = 0;
    if (!files->pfnRead(h, out->data() + have, want, &got)) {
      Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
      return false;
    }
    if (got == 0) {
      // The object ended before its size: what libyara does not get it
      // does not look at.
      Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
      return false;
    }
    have += got;
    sinceQuery += got;
  }
  return true;
}

int32_t Scan(const char* path, EMX_HANDLE parent, void* context) {
  const EMX_FILE_TABLE* files = g_host.files.load();
  std::shared_ptr<RuleSet> rules = CurrentRules();
  if (!files || !rules) {
    Event(EMX_EVENT_ERROR, EMXERROR_NOTINIT, 0, nullptr, context);
    return 0;
  }
  if (!path) {
    Event(EMX_EVENT_ERROR, EMXERROR_INVALIDPARAMETER, 0, nullptr, context);
    return 0;
  }
  EMX_HANDLE h = files->pfnOpen(parent, path, EMX_OPEN_READ, 0, 0, 0);
  if (h == EMX_INVALID_HANDLE || h == EMX_NO_HANDLE) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEOPEN, 0, nullptr, context);
    return 0;
  }
  int32_t ok = 1;
  std::string bytes;
  std::span<const uint8_t> object;
  const int64_t size = files->pfnSize(h);
  if (size < 0) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
    ok = 0;
  } else if (size > kMaxObjectSize) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILESIZE, 0, nullptr, context);
    ok = 0;
  } else if (context && Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, context) == 1) {
    ok = 0;  // dropped or past its deadline: the server knows why
  } else {
    // An object the host holds in memory is scanned where it lies: the view
    // stays valid while the handle is open and nothing writes to it.
    const void* view = size > 0 ? MemoryViewOf(files, h, size) : nullptr;
    if (view) {
      object = {static_cast<const uint8_t*>(view), static_cast<size_t>(size)};
    } else if (files->pfnSeek(h, 0, EMX_SEEK_SET) != 0 || !ReadObject(files, h, size, context, &bytes)) {
      ok = 0;
    } else {
      object = {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    }
  }

  std::vector<Match> matches;
  for (size_t i = 0; ok && i < rules->sets.size(); ++i) {
    const int rc = yr_rules_scan_mem(rules->sets[i], object.data(), object.size(), SCAN_FLAGS_FAST_MODE, OnScanMessage,
                                     &matches, 0);
    if (rc != ERROR_SUCCESS) {
      Event(EMX_EVENT_ERROR, rc == ERROR_INSUFFICIENT_MEMORY ? EMXERROR_NOMEM : EMXERROR_UNKNOWN,
            static_cast<uint32_t>(rc), "libyara could not scan the object", context);
      ok = 0;
    }
  }
  files->pfnClose(h);  // only now: the scan may have read the view
  if (!ok) return 0;
  // One event per detection name (a file included by another is loaded twice).
  std::vector<std::string> reported;
  for (const Match& m : matches) {
    if (std::find(reported.begin(), reported.end(), m.name) != reported.end()) continue;
    reported.push_back(m.name);
    Event(EMX_EVENT_DETECTION, EMX_ACTION_NONE, m.greyware ? EMX_DETECT_GREYWARE : 0, m.name.c_str(), context);
  }
  return 1;
}

std::once_flag g_initOnce;
bool g_initOk = false;

bool InitLibrary() {
  std::call_once(g_initOnce, [] { g_initOk = yr_initialize() == ERROR_SUCCESS; });
  return g_initOk;
}

}  // namespace

EMX_EXPORT int32_t EMX_GetModuleInformation(uint32_t version, EMX_MODULE_INFO* info,
                                            const EMX_FILE_TABLE* files, EMX_EVENT_CALLBACK callback) {
  if (!BeginModuleInfo(version, info, kRecordEngineId, "Duovex (libyara)",
                       std::string("Quillet; rules matched by libyara ") + YR_VERSION))
    return 0;
  g_host.Keep(files, callback);
  info->wVersionMajor = YR_MAJOR_VERSION;
  info->wVersionMinor = YR_MINOR_VERSION;
  info->wVersionBuild = YR_MICRO_VERSION;
  uint32_t date = 0;
  unsigned count = 0;
  if (std::shared_ptr<RuleSet> rules = CurrentRules()) {
    date = rules->newestDate;
    count = rules->rules;
  } else {
    const std::string dir = DatabaseDir();
    for (const std::string& name : DatabaseFiles(dir, IsDatabaseFile)) date = std::max(date, ModificationDate(dir + name));
  }
  SetDatabaseInfo(version, info, date, count);
  return 1;
}

EMX_EXPORT int32_t EMX_Initialize(void) {
  if (!InitLibrary()) {
    Event(EMX_EVENT_ERROR, EMXERROR_MALFUNCTION, 0, "libyara initialization failed", nullptr);
    return 0;
  }
  if (CurrentRules()) return 1;
  return Reload() ? 1 : 0;
}

EMX_EXPORT int32_t EMX_Uninitialize(void) {
  std::lock_guard<std::mutex> serial(g_reloadLock);
  std::shared_ptr<RuleSet> old;
  std::lock_guard<std::mutex> lock(g_stateLock);
  old = std::move(g_rules);
  g_snapshot.clear();
  return 1;
}

EMX_EXPORT int32_t EMX_ScanFile(const char* path, EMX_HANDLE parent, uint16_t cleaning, void* context) {
  (void)cleaning;  // rules detect; they do not disinfect
  AutoReloadCheck();
  return Scan(path, parent, context);
}

EMX_EXPORT int32_t EMX_ScanFileEx(const EMX_SCAN_PARAMS* params) {
  if (!ScanParamsOk(g_host, params)) return 0;
  AutoReloadCheck();
  return Scan(params->pszPath, params->hParent, params->pContext);
}

EMX_EXPORT int32_t EMX_ReportScanningStatus(void) {
  std::shared_ptr<RuleSet> rules = CurrentRules();
  return rules && rules->rules > 0 ? 1 : 0;
}

EMX_EXPORT int32_t EMX_CustomSettings(const char* settings) {
  (void)settings;  // the server's pre-load settings included: this engine takes none
  return 1;
}

EMX_EXPORT int32_t EMX_ValidateDatabases(const char* directory, void* context) {
  const std::string dir = ValidationDir(directory, DatabaseDir());
  if (!InitLibrary()) return 0;
  std::vector<DatabaseFile> files;
  std::shared_ptr<RuleSet> scratch = LoadDirectory(dir, &files);
  return ReportValidation(g_host, dir, DatabaseDir(), files, scratch != nullptr, context) ? 1 : 0;
}

EMX_EXPORT int32_t EMX_ReloadDatabases(void) { return Reload() ? 1 : 0; }

EMX_EXPORT int32_t EMX_AutoReloadOff(void) {
  g_autoReload.Set(false);
  return 1;
}

EMX_EXPORT int32_t EMX_AutoReloadOn(void) {
  g_autoReload.Set(true);
  return 1;
}

EMX_EXPORT uint32_t EMX_GetCapabilities(void) { return EMX_CAPABILITY_CONTENT_VERDICTS; }
