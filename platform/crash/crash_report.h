#pragma once
// Crash reports for faults that cannot be turned into failed calls.
//
// A hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) and an abort (SIGABRT)
// are caught on an alternate signal stack; the handler writes a text crash
// report "Mini<yyyymmdd><tick>.DMP" (signal, the matching exception code and
// name, fault address with module, segment and offsets, call stack) when the
// settings allow, writes the short description to standard error and ends
// the process with exit status 255. The handler reads only settings that were
// fixed beforehand (SetSettings) and does no allocation of its own.
//
// The same writer serves faults that code reports itself (WriteReport), for
// instance an unexpected end through std::terminate.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::crash {

// Exception codes.
constexpr uint32_t kAccessViolation = 0xC0000005u;
constexpr uint32_t kDatatypeMisalignment = 0x80000002u;
constexpr uint32_t kInPageError = 0xC0000006u;
constexpr uint32_t kIllegalInstruction = 0xC000001Du;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008Cu;
constexpr uint32_t kFltDivideByZero = 0xC000008Eu;
constexpr uint32_t kFltInexactResult = 0xC000008Fu;
constexpr uint32_t kFltInvalidOperation = 0xC0000090u;
constexpr uint32_t kFltOverflow = 0xC0000091u;
constexpr uint32_t kFltUnderflow = 0xC0000093u;
constexpr uint32_t kIntDivideByZero = 0xC0000094u;
constexpr uint32_t kIntOverflow = 0xC0000095u;
constexpr uint32_t kPrivInstruction = 0xC0000096u;
constexpr uint32_t kStackOverflow = 0xC00000FDu;
// An invalid argument to the run-time library, an abort or an unexpected
// std::terminate.
constexpr uint32_t kInvalidCRuntimeParameter = 0xC0000417u;

// The exception's name ("ACCESS_VIOLATION", ...), "(unknown)" for others.
const char* ExceptionName(uint32_t code);

// The exception code of a caught signal; the stack pointer tells a stack
// overflow from another access violation.
uint32_t ExceptionCodeOfSignal(int signo, int sigcode, const void* dataAddress, const void* stackPointer);

// A fault as the report shows it.
struct FaultInfo {
  uint32_t code = 0;
  uint32_t flags = 0;
  const void* address = nullptr;      // the faulting instruction
  int signo = 0;                      // 0 when reported by code
  int sigcode = 0;
  const void* dataAddress = nullptr;  // the address touched, for SIGSEGV and SIGBUS
};

// What decides whether and where reports are written; fixed ahead of any
// fault.
struct Settings {
  uint32_t dumpType = 0;            // 1 to 12 writes a report, else none
  std::string dumpDirectory;        // preferred directory, empty for none
  std::string moduleDirectory;      // directory of the handler's module
  std::string moduleName;           // file name of that module
  std::string executablePath;       // module paths below its directory are shortened
};
// Copies the settings where the handler reads them and samples the local
// time zone's offset for the report's file name.
void SetSettings(const Settings& settings);
// The process-wide no-report switch.
void SetNoMiniDump(bool on);
bool NoMiniDump();

// Longest description, in bytes.
constexpr size_t kMaxDescription = 4094;

struct Report {
  std::string dumpPath;     // the file written, empty when none
  std::string description;  // the crash report text
};
// Writes the report of a fault now (one writer at a time) unless the no-report
// switch is set, and formats the description. The call stack is the caller's.
Report WriteReport(const FaultInfo& fault);
// The description alone for a given dump path (empty: none written).
std::string FormatDescription(const FaultInfo& fault, const std::string& dumpPath);

// "<directory>/Mini<yyyy><mm><dd><tick & 0x0FFFFFFF>.DMP" for now.
std::string DumpFileName(const std::string& directory);

// Handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL; SIGABRT separately. Remove
// puts back what was there before.
bool InstallFaultHandlers();
bool InstallAbortHandler();
void RemoveHandlers();
// Gives the calling thread an alternate signal stack (once), so that a stack
// overflow can still be reported.
void PrepareThread();

// Ends the process with exit status 255 (0xFFFFFFFF on the system the codes
// come from), without running destructors.
[[noreturn]] void EndProcess();

}  // namespace plat::crash
