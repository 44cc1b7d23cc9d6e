#pragma once
// The process-wide trace facility: one log per process, lines of
// tab-separated columns filtered by module tag, severity and level, set up
// from the deliverable's Debug registry key and an optional configuration
// file that is re-read while the process runs.
//
// Text is UTF-8. Formats are printf formats. Callers test the output switch
// before building arguments (the NVTRACE macro does it), so a disabled trace
// costs one test.
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Mode of a log file the facility makes (umask applies on top): traces may
// carry what other accounts must not read.
constexpr mode_t kTraceFileMode = 0600;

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

// Writes one line when output is on, the module passes the include/exclude
// lists, the enable switch is on, the severity shares a bit with the mask and
// the level is at most the level limit. With no log file open the line goes
// to the debugger output: standard error when VELMORAN_TRACE_STDERR is set,
// otherwise nowhere.
void DebugTrace(const char* module, uint32_t severity, int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void DebugTraceV(const char* module, uint32_t severity, int32_t level, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// Sets the severity mask, the level limit (a negative level counts as 0) and
// the date/time and thread-id columns.
void DebugSetOptions(uint32_t severityMask, int32_t level, bool dateTime, bool threadId);
// Stores a new log path and open mode; a null or empty argument leaves that
// item unchanged. In the path "%d" becomes the local date (YYYYMMDD), "%t"
// the local time (hour without leading zero, minutes, seconds) and "%p" the
// process id. A path without a directory lies in the module directory. Modes:
// "w"/"wt" start a new file, "a" appends, ", ccs=UTF-8" adds a byte-order
// mark to an empty file. While a log is open, the file is switched only when
// both the path and the mode change; otherwise the open file stays in use
// until DebugReopenLogFile. A log is made with kTraceFileMode and opened
// only when it is a regular file of this account, never through a link.
void DebugSetLogFile(const char* path, const char* mode);

// Text from outside (names and header values from clients and mail) as it
// may be traced: control characters and backslashes are written as C-style
// escapes (a backslash and n, r, t, a second backslash or xNN), so such text
// never starts a line of its own in the log.
std::string DebugEscaped(std::string_view text);
// The directory that receives a log or configuration file named without a
// directory; empty means the executable's directory.
void DebugSetModuleDirectory(const std::string& dir);
// Restores the defaults, then reads the Debug key below HKEY_LOCAL_MACHINE
// (platform/registry): DebugOutput, DebugLogFile ("path[,mode]"),
// DebugInclude, DebugExclude, DebugLevel, DebugSeverity. A missing key leaves
// the defaults, so output stays off.
void DebugReadRegistryConfig(const char* subkey);
// Opens and parses a trace configuration file (a name without a directory
// lies in the module directory). It stays open and is parsed again every
// "tfr" seconds. Each parse starts from the defaults.
void DebugReadConfigFile(const char* path);
void DebugReopenLogFile();
void DebugClose();
// Output off, level 255, all severities, the severity, thread-id, date/time
// and tick-count columns on, the performance counter off, indentation on
// (off in the 8-bit form), re-read interval 0, empty filter lists. The log
// path and mode, the end-of-line sequence and the indentation stay.
void DebugRestoreDefaults();
void DebugSetLevel(int32_t level);
int32_t DebugGetLevel();
void DebugSetEndOfLine(const char* eol);
void DebugSetEnabled(bool on);
bool DebugGetEnabled();
void DebugAddIndent(int32_t amount);
int32_t DebugGetIndent();
// The include/exclude filter; a null tag always passes.
bool DebugModuleEnabled(const char* module);
// Traces "<file> (<line>). Assertion Failed: <expression>" and aborts the
// process, unless the environment variable VELMORAN_ASSERT_IGNORE is set to
// a non-empty value, in which case it returns to the caller.
void DebugAssertFailed(const char* file, int line, const char* expression);

// Returns the facility to its first state: files closed, defaults restored,
// log path, mode, end-of-line sequence and indentation cleared, and the
// column header and first-scope marks forgotten. For tests.
void DebugResetForTests();

// Builds a trace message one value at a time. Each value is formatted into
// at most 79 characters; the text never holds more than 255 characters.
class DebugFormatValue {
 public:
  static constexpr size_t kMaxChars = 255;
  static constexpr size_t kValueChars = 79;

  DebugFormatValue() { Clear(); }
  DebugFormatValue& Append(const char* text);
  DebugFormatValue& Append(char c);
  DebugFormatValue& Append(char32_t c);
  DebugFormatValue& Append(int32_t v);      // "%ld"
  DebugFormatValue& Append(uint32_t v);     // "%lu"
  DebugFormatValue& Append(bool v);         // "true" / "false"
  DebugFormatValue& Append(double v);       // "%g"
  DebugFormatValue& Append(const void* p);  // "0x" and 16 upper-case hex digits
  DebugFormatValue& Append(int64_t v);
  DebugFormatValue& Append(uint64_t v);
  const char* c_str() const { return m_text; }
  size_t size() const { return m_bytes; }  // in bytes
  void Clear();

 private:
  void AppendBounded(const char* text, size_t bytes);
  char m_text[kMaxChars * 4 + 1];
  size_t m_bytes = 0;
  size_t m_chars = 0;
};

// Scope lines "{ name" / "} name" with indentation by 4. The first scope
// object of the process writes nothing (services make one as a static
// object). The strings must outlive the scope.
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
