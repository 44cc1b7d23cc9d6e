#pragma once
// Internals shared by the trace facility's sources, its tests and its fuzz
// target. Not for other code.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace velmoran::trace_detail {

// Limits in characters (UTF-8 code points); byte buffers hold 4 bytes each.
constexpr size_t kLineChars = 1023;
constexpr size_t kListChars = 248;
constexpr size_t kEolChars = 31;
constexpr size_t kPathChars = 259;
constexpr size_t kModeChars = 31;
constexpr size_t kConfigLineChars = 1023;

// The trace lock.
std::mutex& Lock();

// All of these expect the trace lock to be held.
void RestoreDefaultsLocked();
void SetLogFileLocked(const char* path, const char* mode);
void SetIncludeLocked(const char* text);
void SetExcludeLocked(const char* text);
void AppendIncludeLocked(const char* text);
void AppendExcludeLocked(const char* text);
void SetEndOfLineLocked(const char* text);
void SetRereadSecondsLocked(int32_t seconds);
void SetSeverityMaskLocked(uint32_t mask);
void SetColumnLocked(int column, bool on);
// Splits "path[,mode]" (registry DebugLogFile, keyword tf) and stores both;
// the mode is "w" without a comma.
void SetLogFileSpecLocked(const char* spec);
// Parses one configuration line (keywords, flags, settings).
void ParseConfigLineLocked(const char* line);

enum Column { kColSeverity, kColThreadId, kColDateTime, kColTickCount, kColPerfCounter, kColIndent };

// Sends every write to `hook` instead of the log file and the debugger output
// (null restores them). The fuzz target uses it so that no file is touched.
using WriteHook = void (*)(const char* data, size_t size);
void SetWriteHook(WriteHook hook);

// Parses configuration text from memory as DebugReadConfigFile parses a file.
void ParseConfigText(const char* data, size_t size);

// Copies at most `maxChars` UTF-8 characters of `src` into `dst` (capacity
// `dstBytes`, NUL-terminated), never splitting a character. Returns the bytes
// copied.
size_t CopyChars(char* dst, size_t dstBytes, const char* src, size_t maxChars);
// Byte length of the first `maxChars` characters of `text` (`bytes` long).
// A character is never longer than 4 bytes, even in invalid UTF-8.
size_t PrefixBytes(const char* text, size_t bytes, size_t maxChars);
size_t CountChars(const char* text, size_t bytes);

}  // namespace velmoran::trace_detail
