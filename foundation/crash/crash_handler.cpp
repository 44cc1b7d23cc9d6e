#include "foundation/crash/crash_handler.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "platform/timers/clock.h"

namespace {

constexpr size_t kMaxDumpDirectoryValue = 259;
// A dump path is at most 259 characters: the directory leaves room for the
// 28 characters of the file name.
constexpr size_t kFileNameRoom = 28;
constexpr uint64_t kRefreshIntervalMs = 60000;

struct HandlerState {
  plat::mod::HMODULE module = nullptr;
  std::string keyPath;
  std::string moduleDirectory;
  std::string moduleName;
  std::string executablePath;
};

std::recursive_mutex g_lock;  // guards g_state and the settings reads
HandlerState g_state;
std::atomic<bool> g_haveSettings{false};
std::atomic<uint64_t> g_lastRefreshMs{0};
std::atomic<SeExceptionReporter> g_reporter{nullptr};
thread_local SeTranslatorFunction t_translator = nullptr;

size_t Utf16Length(const std::string& s) { return plat::Utf8ToUtf16(s).size(); }

// A directory the dump may go to: non-empty and leaving room for the file
// name. Whether it exists is decided when the report is written.
bool UsableDirectory(const std::string& dir) {
  return !dir.empty() && Utf16Length(dir) + kFileNameRoom < MAX_PATH;
}

// MiniDumpType and MiniDumpDirectory of the settings key; the type is 0 when
// no report is to be written.
void ReadDumpSettings(const std::string& keyPath, uint32_t& type, std::string& directory) {
  type = 0;
  directory.clear();
  if (keyPath.empty()) return;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, keyPath, key) != ERROR_SUCCESS) return;
  DWORD value = 0;
  if (key.GetDword("MiniDumpType", value) != ERROR_SUCCESS || value < 1 || value > 12) return;
  type = value;
  std::string dir;
  if (key.GetString("MiniDumpDirectory", dir) != ERROR_SUCCESS || Utf16Length(dir) > kMaxDumpDirectoryValue) return;
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  // The length rule is the configured value's; where the machine root puts
  // it does not make a valid setting invalid.
  if (UsableDirectory(dir)) directory = plat::MapPath(dir).string();
}

void RefreshLocked() {
  plat::crash::Settings s;
  ReadDumpSettings(g_state.keyPath, s.dumpType, s.dumpDirectory);
  if (UsableDirectory(g_state.moduleDirectory)) s.moduleDirectory = g_state.moduleDirectory;
  s.moduleName = g_state.moduleName;
  s.executablePath = g_state.executablePath;
  plat::crash::SetSettings(s);
  g_lastRefreshMs.store(plat::TickCount64(), std::memory_order_relaxed);
  g_haveSettings.store(true, std::memory_order_release);
}

void MaybeRefresh() {
  if (!g_haveSettings.load(std::memory_order_acquire)) return;
  uint64_t last = g_lastRefreshMs.load(std::memory_order_relaxed);
  if (plat::TickCount64() - last < kRefreshIntervalMs) return;
  std::unique_lock<std::recursive_mutex> g(g_lock, std::try_to_lock);
  if (g.owns_lock()) RefreshLocked();
}

// The end of invoke_watson: the report as an SE_Exception would write it.
[[noreturn]] void ReportAndEnd(const void* where) {
  SeTranslatorFunction previous = SeTranslatorInstall();
  try {
    SeExceptionPointers p;
    p.code = plat::crash::kInvalidCRuntimeParameter;
    p.address = where;
    SeTranslator(p.code, &p);
  } catch (const SE_Exception&) {
  }
  SeTranslatorRestore(previous);
  plat::crash::EndProcess();
}

[[noreturn]] void OnTerminate() {
  std::string what;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  invoke_watson(what.empty() ? nullptr : what.c_str(), "std::terminate", nullptr, 0);
}

}  // namespace

SE_Exception::SE_Exception(uint32_t code, const SeExceptionPointers* pointers) : m_code(code) {
  if (plat::crash::NoMiniDump()) return;
  SeExceptionPointers p;
  if (pointers != nullptr) p = *pointers;
  p.code = code;
  {
    // The settings as they are now, as at any report.
    std::lock_guard<std::recursive_mutex> g(g_lock);
    RefreshLocked();
  }
  plat::crash::Report r = plat::crash::WriteReport(p);
  m_miniDumpPath = std::move(r.dumpPath);
  m_description = std::move(r.description);
}

const char* NvGetExceptionName(uint32_t code) { return plat::crash::ExceptionName(code); }

void CrashHandlerInit(plat::mod::HMODULE module, const char* settingsKeyPath) {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  g_state = HandlerState();
  g_state.module = module;
  if (settingsKeyPath != nullptr && Utf16Length(settingsKeyPath) <= MAX_PATH) g_state.keyPath = settingsKeyPath;
  g_state.executablePath = plat::mod::ModuleFileName(nullptr);
  std::string file = plat::mod::ModuleFileName(module);
  size_t sep = file.rfind('/');
  if (sep != std::string::npos) {
    g_state.moduleDirectory = file.substr(0, sep);
    g_state.moduleName = file.substr(sep + 1);
  }
  RefreshLocked();
  plat::crash::InstallFaultHandlers();
}

void CrashHandlerCleanup() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  plat::crash::RemoveHandlers();
}

void CrashHandlerRefreshSettings() {
  std::lock_guard<std::recursive_mutex> g(g_lock);
  RefreshLocked();
}

SeTranslatorFunction SeTranslatorInstallEx(bool noMiniDump) {
  plat::crash::SetNoMiniDump(noMiniDump);
  plat::crash::PrepareThread();
  MaybeRefresh();
  SeTranslatorFunction previous = t_translator;
  t_translator = SeTranslator;
  return previous;
}

SeTranslatorFunction SeTranslatorInstall() { return SeTranslatorInstallEx(false); }

void SeTranslatorRestore(SeTranslatorFunction previous) {
  plat::crash::SetNoMiniDump(false);
  t_translator = previous;
}

SeTranslatorFunction SeTranslatorCurrent() { return t_translator; }

void SeTranslator(uint32_t code, const SeExceptionPointers* pointers) { throw SE_Exception(code, pointers); }

std::string FormatCrashReport(const SeExceptionPointers& pointers, const std::string& miniDumpPath) {
  return plat::crash::FormatDescription(pointers, miniDumpPath);
}

std::string MakeMiniDumpFileName(const std::string& directory) { return plat::crash::DumpFileName(directory); }

void SetSeExceptionReporter(SeExceptionReporter reporter) { g_reporter.store(reporter); }

void ReportSeException(const SE_Exception& e) noexcept {
  SeExceptionReporter r = g_reporter.load();
  if (r == nullptr) return;
  try {
    r(e);
  } catch (...) {
  }
}

void intercept_invoke_watson() {
  NVTRACE("", TRACE_ERROR, 1, "intercept_invoke_watson()\n");
  std::set_terminate(OnTerminate);
  plat::crash::InstallAbortHandler();
}

void invoke_watson(const char* expression, const char* function, const char* file, unsigned line) {
  NVTRACE("", TRACE_ERROR, 1, "invoke_watson()\n");
  if (expression != nullptr) NVTRACE("", TRACE_ERROR, 1, "expr : '%s'\n", expression);
  if (function != nullptr) NVTRACE("", TRACE_ERROR, 1, "func : '%s'\n", function);
  if (file != nullptr) NVTRACE("", TRACE_ERROR, 1, "file : '%s'\n", file);
  if (line != 0) NVTRACE("", TRACE_ERROR, 1, "line : %u\n", line);
  ReportAndEnd(__builtin_return_address(0));
}
