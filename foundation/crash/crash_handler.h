#pragma once
// Crash handling of every deliverable.
//
// COM methods and thread bodies run their work through NvGuardedCall: an
// SE_Exception thrown inside is handed to the process's reporter (the service
// installs its report of caught exceptions) and any exception becomes E_FAIL.
// Making an SE_Exception writes a crash report file when the settings key's
// MiniDumpType is 1 to 12 and formats the crash report text.
//
// A hardware fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL) cannot be turned into an
// exception safely on this system: the handler that CrashHandlerInit installs
// writes the crash report under the same rules and ends the process with exit
// status 255 (see platform/crash/crash_report.h).
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/crash/crash_report.h"
#include "platform/modules/module.h"
#include "platform/types.h"

// What the translator is told of an exception: code, flags and addresses.
using SeExceptionPointers = plat::crash::FaultInfo;

class SE_Exception {
 public:
  SE_Exception() = default;
  // Writes the crash report (unless the no-minidump switch is set) and keeps
  // its text as the description. `pointers` may be null.
  SE_Exception(uint32_t code, const SeExceptionPointers* pointers);

  uint32_t getSeNumber() const { return m_code; }
  const std::string& getDescription() const { return m_description; }
  const std::string& getMiniDumpPath() const { return m_miniDumpPath; }

 private:
  uint32_t m_code = 0;
  std::string m_description;
  std::string m_miniDumpPath;
};

// The exception's name ("ACCESS_VIOLATION", ...), "(unknown)" for other codes.
const char* NvGetExceptionName(uint32_t code);

// Sets up crash handling: the module (null: the executable) whose directory
// and name the reports use, and the registry key (below HKEY_LOCAL_MACHINE)
// holding MiniDumpType and MiniDumpDirectory; a key path longer than 260
// characters is ignored. Reads the settings and installs the fault handlers.
void CrashHandlerInit(plat::mod::HMODULE module, const char* settingsKeyPath);
// Puts back the signal handlers that were there before.
void CrashHandlerCleanup();
// Reads the dump settings again; SeTranslatorInstall does it at most once a
// minute, so a changed MiniDumpType reaches the fault handler.
void CrashHandlerRefreshSettings();

using SeTranslatorFunction = void (*)(uint32_t code, const SeExceptionPointers* pointers);

// Per thread: installs SeTranslator (and the thread's alternate signal
// stack) and returns the previous translator; the Ex form sets the
// process-wide no-minidump switch as given, the plain form clears it.
SeTranslatorFunction SeTranslatorInstall();
SeTranslatorFunction SeTranslatorInstallEx(bool noMiniDump);
// Clears the switch and puts the previous translator back.
void SeTranslatorRestore(SeTranslatorFunction previous);
// The calling thread's translator, null when none is installed.
SeTranslatorFunction SeTranslatorCurrent();
// Throws SE_Exception(code, pointers).
[[noreturn]] void SeTranslator(uint32_t code, const SeExceptionPointers* pointers);

// The crash report text: a line feed, "Module: <name>", then either
// "MiniDump File: <path>" or the exception block; at most 4094 characters.
std::string FormatCrashReport(const SeExceptionPointers& pointers, const std::string& miniDumpPath);
// The dump file's path in `directory`: "Mini%04d%02d%02d%u.DMP" of the local
// date and the tick count masked with 0x0FFFFFFF.
std::string MakeMiniDumpFileName(const std::string& directory);

// The process's report of caught SE_Exceptions (the protection service
// installs its own); it must not throw.
using SeExceptionReporter = void (*)(const SE_Exception& e);
void SetSeExceptionReporter(SeExceptionReporter reporter);
void ReportSeException(const SE_Exception& e) noexcept;

// Installs the redirection of fatal run-time reports: std::terminate runs
// invoke_watson, and an abort writes a crash report; both end the process
// with exit status 255.
void intercept_invoke_watson();
// Traces the report's texts, writes the crash report when allowed and ends
// the process with exit status 255.
[[noreturn]] void invoke_watson(const char* expression, const char* function, const char* file, unsigned line);

// Holds the structured-exception translator installed for its lifetime and
// puts the previous one back at its end (one thread).
class SeTranslatorScope {
 public:
  SeTranslatorScope() : m_previous(SeTranslatorInstall()) {}
  ~SeTranslatorScope() { SeTranslatorRestore(m_previous); }
  SeTranslatorScope(const SeTranslatorScope&) = delete;
  SeTranslatorScope& operator=(const SeTranslatorScope&) = delete;

 private:
  SeTranslatorFunction m_previous;
};

// Runs a COM method or thread body: installs the translator, hands a caught
// SE_Exception to the reporter, turns any exception into E_FAIL, and restores
// the translator on every way out. A body without a result gives S_OK.
template <typename F>
auto NvGuardedCall(F&& body) noexcept {
  using R = std::invoke_result_t<F&>;
  using Out = std::conditional_t<std::is_void_v<R>, HRESULT, R>;
  SeTranslatorFunction previous = SeTranslatorInstall();
  Out result;
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      result = S_OK;
    } else {
      result = body();
    }
  } catch (const SE_Exception& e) {
    ReportSeException(e);
    result = static_cast<Out>(E_FAIL);
  } catch (...) {
    result = static_cast<Out>(E_FAIL);
  }
  SeTranslatorRestore(previous);
  return result;
}
