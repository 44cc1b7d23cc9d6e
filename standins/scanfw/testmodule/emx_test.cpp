// Scripted engine module for tests (never installed). Its behaviour comes from
// a script (standins/scanfw/test_script.h): the file named by the environment
// variable VELMORAN_TESTEMX_SCRIPT, else the module's own path followed by
// ".script"; no script means all versions, no detections. The script is read
// again at every EMX_GetModuleInformation and EMX_Initialize, so a reloaded
// module picks up a changed script.
//
// Build variants (compile definitions):
//   TESTEMX_UNDERSCORE  every entry point exported with a leading "_"
//   TESTEMX_NO_EX       no EMX_ScanFileEx and no NVE_CheckFileInWhiteList
//   TESTEMX_NO_STATUS   no EMX_ReportScanningStatus (a required entry point)
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef TESTEMX_UNDERSCORE
#define EMX_EXPORT_NAME(n) _##n
#endif
#include "standins/scanfw/emx_exports.h"
#include "standins/scanfw/signatures.h"
#include "standins/scanfw/test_script.h"

namespace {

using scanfw::testemx::ActionKind;
using scanfw::testemx::Match;
using scanfw::testemx::MatchKind;
using scanfw::testemx::Outcome;
using scanfw::testemx::Script;

constexpr size_t kMaxObject = 64u << 20;  // objects read for matching, at most
// The module keeps its own clock (a foreign library cannot see the host's).
constexpr uint32_t kHangPollMs = 5;

std::atomic<const EMX_FILE_TABLE*> g_files{nullptr};
std::atomic<EMX_EVENT_CALLBACK> g_callback{nullptr};
std::mutex g_lock;  // guards g_script and g_scriptError
std::shared_ptr<const Script> g_script = std::make_shared<Script>();
bool g_scriptError = false;

int32_t Event(uint16_t event, uint16_t code, uint32_t flags, const char* text, void* context) {
  EMX_EVENT_CALLBACK cb = g_callback.load();
  return cb ? cb(event, code, flags, text, context) : (event == EMX_EVENT_CONTINUE ? 0 : 1);
}

std::string ScriptPath() {
  if (const char* env = std::getenv("VELMORAN_TESTEMX_SCRIPT"); env && *env) return env;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ScriptPath), &info) && info.dli_fname)
    return std::string(info.dli_fname) + ".script";
  return {};
}

// Reads the script again; false when it exists but does not parse.
bool LoadScript() {
  auto script = std::make_shared<Script>();
  bool ok = true;
  std::ifstream in(ScriptPath(), std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!scanfw::testemx::ParseScript(text, script.get(), &error)) {
      std::fprintf(stderr, "test engine module: script: %s\n", error.c_str());
      script = std::make_shared<Script>();
      ok = false;
    }
  }
  std::lock_guard<std::mutex> lock(g_lock);
  g_script = std::move(script);
  g_scriptError = !ok;
  return ok;
}

std::shared_ptr<const Script> CurrentScript() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_script;
}

void Log(const Script& s, const char* call) {
  if (s.logPath.empty()) return;
  std::lock_guard<std::mutex> lock(g_lock);
  if (FILE* f = std::fopen(s.logPath.c_str(), "a")) {
    std::fprintf(f, "%s\n", call);
    std::fclose(f);
  }
}

// Throws what the script asked for: a runtime error with the text, or a
// value with no text at all.
[[noreturn]] void Throw(const std::string& text, bool hasText) {
  if (hasText) throw std::runtime_error(text);
  throw 42;
}

int32_t Apply(Outcome o, const char* what) {
  if (o == Outcome::Throw) Throw(std::string("scripted failure in ") + what, true);
  return o == Outcome::Ok ? 1 : 0;
}

bool Matches(const Match& m, const std::string& content, const char* path, const char* settings) {
  switch (m.kind) {
    case MatchKind::Any: return true;
    case MatchKind::TestFile: return content.find(scanfw::StandardTestFile()) != std::string::npos;
    case MatchKind::Contains: return content.find(m.text) != std::string::npos;
    case MatchKind::Name: return path && std::strstr(path, m.text.c_str()) != nullptr;
    case MatchKind::Settings: return settings && std::strstr(settings, m.text.c_str()) != nullptr;
  }
  return false;
}

// Reads the whole object (up to kMaxObject) from the current position 0.
bool ReadAll(const EMX_FILE_TABLE* f, EMX_HANDLE h, std::string* out) {
  if (f->pfnSeek(h, 0, EMX_SEEK_SET) != 0) return false;
  char buf[65536];
  for (;;) {
    uint32_t got = 0;
    if (!f->pfnRead(h, buf, sizeof(buf), &got)) return false;
    if (got == 0) return true;
    out->append(buf, got);
    if (out->size() > kMaxObject) return true;
  }
}

// Writes `content` over the object from its start and cuts it there.
bool Rewrite(const EMX_FILE_TABLE* f, EMX_HANDLE h, const std::string& content) {
  if (f->pfnSeek(h, 0, EMX_SEEK_SET) != 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    uint32_t wrote = 0;
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(content.size() - done, 1u << 20));
    if (!f->pfnWrite(h, content.data() + done, want, &wrote) || wrote == 0) return false;
    done += wrote;
  }
  return f->pfnTruncate(h) != 0;
}

// The content with every occurrence of what the match found taken out.
std::string Cleaned(const Match& m, std::string content) {
  std::string needle = m.kind == MatchKind::TestFile ? scanfw::StandardTestFile()
                       : m.kind == MatchKind::Contains ? m.text
                                                       : std::string();
  if (needle.empty()) return {};
  for (size_t at; (at = content.find(needle)) != std::string::npos;) content.erase(at, needle.size());
  return content;
}

int32_t Scan(const char* path, EMX_HANDLE parent, uint16_t cleaning, const char* settings, void* context) {
  std::shared_ptr<const Script> script = CurrentScript();
  Log(*script, "EMX_ScanFile");
  const EMX_FILE_TABLE* f = g_files.load();
  if (!f || !path) {
    Event(EMX_EVENT_ERROR, f ? EMXERROR_INVALIDPARAMETER : EMXERROR_NOTINIT, 0, nullptr, context);
    return 0;
  }
  EMX_HANDLE h = f->pfnOpen(parent, path, cleaning ? EMX_OPEN_READWRITE : EMX_OPEN_READ, 0, 0, 0);
  if (h == EMX_INVALID_HANDLE || h == EMX_NO_HANDLE) {
    Event(EMX_EVENT_ERROR, EMXERROR_FILEOPEN, 0, nullptr, context);
    return 0;
  }
  std::string content;
  if (!ReadAll(f, h, &content)) {
    f->pfnClose(h);
    Event(EMX_EVENT_ERROR, EMXERROR_FILEREAD, 0, nullptr, context);
    return 0;
  }
  int32_t result = 1;
  for (const auto& rule : script->rules) {
    if (!Matches(rule.match, content, path, settings)) continue;
    const auto& a = rule.action;
    switch (a.kind) {
      case ActionKind::Detect:
        Event(EMX_EVENT_DETECTION, EMX_ACTION_NONE, 0, a.text.c_str(), context);
        break;
      case ActionKind::Greyware: {
        uint32_t flags = EMX_DETECT_GREYWARE;
        std::string text = a.text;
        if (a.hasText) {
          flags |= EMX_DETECT_EXTRA;
          text = std::string("grey\x01") + a.text + "\x01" + a.extra;
        }
        Event(EMX_EVENT_DETECTION, EMX_ACTION_NONE, flags, text.c_str(), context);
        break;
      }
      case ActionKind::Disinfect:
        if (!cleaning) {
          Event(EMX_EVENT_DETECTION, EMX_ACTION_NONE, 0, a.text.c_str(), context);
        } else {
          content = Cleaned(rule.match, std::move(content));
          if (Rewrite(f, h, content)) {
            Event(EMX_EVENT_DETECTION, EMX_ACTION_DISINFECTED, 0, a.text.c_str(), context);
          } else {
            Event(EMX_EVENT_ERROR, EMXERROR_FILEWRITE, 0, nullptr, context);
            result = 0;
          }
        }
        break;
      case ActionKind::Error:
        Event(EMX_EVENT_ERROR, static_cast<uint16_t>(a.a), 0, a.hasText ? a.text.c_str() : nullptr, context);
        result = 0;
        break;
      case ActionKind::Throw:
        Throw(a.text, a.hasText);  // the handle is left open, as a failing engine would
      case ActionKind::Hang:
        // Holds the call until the server says to stop (drop or deadline).
        while (Event(EMX_EVENT_CONTINUE, 0, 0, nullptr, context) != 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(kHangPollMs));
        result = 0;
        break;
      case ActionKind::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(a.a));
        break;
      case ActionKind::SpamLevel:
        Event(EMX_EVENT_SPAM, EMX_SPAM_LEVEL, 0, std::to_string(a.a).c_str(), context);
        break;
      case ActionKind::SpamTests:
        Event(EMX_EVENT_SPAM, EMX_SPAM_TESTS, 0, a.text.c_str(), context);
        break;
      case ActionKind::Event:
        Event(static_cast<uint16_t>(a.a), static_cast<uint16_t>(a.b), a.c, a.hasText ? a.text.c_str() : nullptr,
              context);
        break;
      case ActionKind::Return:
        result = static_cast<int32_t>(a.a);
        break;
    }
  }
  f->pfnClose(h);
  return result;
}

}  // namespace

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_GetModuleInformation)(uint32_t version, EMX_MODULE_INFO* info,
                                                      const EMX_FILE_TABLE* files, EMX_EVENT_CALLBACK callback) {
  if (!LoadScript() || !info) return 0;
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, "EMX_GetModuleInformation");
  const uint32_t all[] = {EMX_VERSION_1_18, EMX_VERSION_1_17, EMX_VERSION_1_12, EMX_VERSION_1_11, EMX_VERSION_1_10};
  bool accepted = s->versions.empty() ? std::find(std::begin(all), std::end(all), version) != std::end(all)
                                      : std::find(s->versions.begin(), s->versions.end(), version) != s->versions.end();
  const uint16_t need = version >= EMX_VERSION_1_18 ? EMX_MODULE_INFO_SIZE : EMX_MODULE_INFO_SIZE_OLD;
  if (!accepted || info->wSize < need) return 0;
  if (files && files->dwCount >= EMX_FILE_TABLE_COUNT) g_files = files;
  if (callback) g_callback = callback;
  std::memset(reinterpret_cast<char*>(info) + sizeof(info->wSize), 0, need - sizeof(info->wSize));
  info->wModuleId = s->engineId;
  std::snprintf(info->szName, sizeof(info->szName), "%s", s->name.c_str());
  std::snprintf(info->szVendor, sizeof(info->szVendor), "%s", s->vendor.c_str());
  info->wVersionMajor = s->version[0];
  info->wVersionMinor = s->version[1];
  info->wVersionBuild = s->version[2];
  info->wDbYear = static_cast<uint16_t>(s->dbDate >> 16);
  info->bDbMonth = static_cast<uint8_t>(s->dbDate >> 8);
  info->bDbDay = static_cast<uint8_t>(s->dbDate);
  if (need == EMX_MODULE_INFO_SIZE) {
    info->wDbVersionMajor = s->dbVersion[0];
    info->wDbVersionMinor = s->dbVersion[1];
    info->dwDbVersionBuild = s->dbBuild;
  }
  return 1;
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_Initialize)(void) {
  if (!LoadScript()) return 0;
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, "EMX_Initialize");
  return Apply(s->initialize, "EMX_Initialize");
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_Uninitialize)(void) {
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, "EMX_Uninitialize");
  return Apply(s->uninitialize, "EMX_Uninitialize");
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_ScanFile)(const char* path, EMX_HANDLE parent, uint16_t cleaning, void* context) {
  return Scan(path, parent, cleaning, nullptr, context);
}

#ifndef TESTEMX_NO_EX
EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_ScanFileEx)(const EMX_SCAN_PARAMS* p) {
  if (!p || p->wSize < sizeof(EMX_SCAN_PARAMS)) {
    Event(EMX_EVENT_ERROR, EMXERROR_INVALIDPARAMETER, 0, nullptr, p ? p->pContext : nullptr);
    return 0;
  }
  return Scan(p->pszPath, p->hParent, p->wCleaning, p->pszCustomSettings, p->pContext);
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(NVE_CheckFileInWhiteList)(const char* path, EMX_HANDLE parent, uint32_t scanArchives,
                                                      uint32_t reserved) {
  (void)scanArchives;
  (void)reserved;
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, "NVE_CheckFileInWhiteList");
  const EMX_FILE_TABLE* f = g_files.load();
  if (!f || !path || s->whitelist.empty()) return 0;
  EMX_HANDLE h = f->pfnOpen(parent, path, EMX_OPEN_READ, 0, 0, 0);
  if (h == EMX_INVALID_HANDLE || h == EMX_NO_HANDLE) return 0;
  std::string content;
  bool read = ReadAll(f, h, &content);
  f->pfnClose(h);
  if (!read) return 0;
  for (const Match& m : s->whitelist)
    if (Matches(m, content, path, nullptr)) return 1;
  return 0;
}
#endif

#ifndef TESTEMX_NO_STATUS
EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_ReportScanningStatus)(void) {
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, "EMX_ReportScanningStatus");
  return s->scanningStatus ? 1 : 0;
}
#endif

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_CustomSettings)(const char* settings) {
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, (std::string("EMX_CustomSettings ") + (settings ? settings : "(null)")).c_str());
  return 1;
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_ValidateDatabases)(const char* directory, void* context) {
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, (std::string("EMX_ValidateDatabases ") + (directory ? directory : "(null)")).c_str());
  for (const auto& e : s->dbFiles) Event(EMX_EVENT_DBFILE, e.status, e.date, e.name.c_str(), context);
  return Apply(s->validate, "EMX_ValidateDatabases");
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_ReloadDatabases)(void) {
  std::shared_ptr<const Script> s = CurrentScript();
  Log(*s, "EMX_ReloadDatabases");
  return s->reload ? 1 : 0;
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_AutoReloadOff)(void) {
  Log(*CurrentScript(), "EMX_AutoReloadOff");
  return 1;
}

EMX_EXPORT int32_t EMX_EXPORT_NAME(EMX_AutoReloadOn)(void) {
  Log(*CurrentScript(), "EMX_AutoReloadOn");
  return 1;
}
