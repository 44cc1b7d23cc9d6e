#pragma once
// The process-wide trace facility: one log per process, lines of
// tab-separated columns filtered by module tag, severity and level, set up
// from the deliverable's Debug registry key and an optional configuration
// file that is re-read while the process runs.
//
// Text is UTF-8. Formats are printf formats. Callers test the output switch
// before building arguments (the NVTRACE macro does it), so a disabled trace
// costs one test.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

// Severity bits of a trace call.
constexpr uint32_t TRACE_ERROR = 1;
constexpr uint32_t TRACE_WARNING = 2;
constexpr uint32_t TRACE_INFO = 4;

// Which form of the facility the process uses: the wide form (services, the
// store scanners, the quarantine manager) or the 8-bit form (the scan server
// and the set-up plug-ins: no indentation column, the message's own line feed
// kept when an end-of-line sequence is set). Set once at start-up.
enum class TraceForm { Wide, Narrow };
void DebugSetForm(TraceForm form);

// The output switch (DebugOutput).
extern std::atomic<bool> g_debugOutput;
inline bool DebugIsOutputOn() { return g_debugOutput.load(std::memory_order_relaxed); }

void DebugTrace(const char* module, uint32_t severity, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void DebugTraceV(const char* module, uint32_t severity, int32_t level, const char* format, va_list args);

void DebugSetOptions(uint32_t severityMask, int32_t level, bool dateTime, bool threadId);
void DebugSetLogFile(const char* path, const char* mode);
// The directory that receives a log or configuration file named without a
// directory; empty means the executable's directory.
void DebugSetModuleDirectory(const std::string& dir);
// Reads the Debug key below HKEY_LOCAL_MACHINE (platform/registry).
void DebugReadRegistryConfig(const char* subkey);
void DebugReadConfigFile(const char* path);
void DebugReopenLogFile();
void DebugClose();
void DebugRestoreDefaults();
void DebugSetLevel(int32_t level);
int32_t DebugGetLevel();
void DebugSetEndOfLine(const char* eol);
void DebugSetEnabled(bool on);
bool DebugGetEnabled();
void DebugAddIndent(int32_t amount);
int32_t DebugGetIndent();
bool DebugModuleEnabled(const char* module);
void DebugAssertFailed(const char* file, int line, const char* expression);

// Scope lines "{ name" / "} name" with indentation by 4.
class DebugScope {
 public:
  DebugScope(const char* module, const char* name);
  ~DebugScope();
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;

 private:
  const char* m_module;
  const char* m_name;
  bool m_enabledBefore;
  bool m_active;
};

#define NVTRACE(module, severity, level, ...)                         \
  do {                                                                \
    if (DebugIsOutputOn()) DebugTrace(module, severity, level, __VA_ARGS__); \
  } while (0)
