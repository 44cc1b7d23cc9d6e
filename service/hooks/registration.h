#pragma once
// Registration of the store scanner and the SMTP sink with their hosts, and
// the "WebStorageHookManager" thread that counts the protected mailboxes and
// public folders after each new poll of the global storage.
//
// A registration call loads the library by absolute path from the directory
// of the running executable (test::SetModuleDirectory for tests), calls its
// export for the length of one call and unloads it. When that directory
// cannot be found nothing is loaded (kModuleNotFound): a bare name would go
// through the loader's search path.
//
// Threads: the store scanner's calls run on the worker's thread, the sink's
// on the watchdog's; they share nothing. The counting thread reads the
// storage through its own locks and writes the statistics under theirs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/sync/safe_thread.h"
#include "platform/types.h"

namespace velmoran::hooks {

// The libraries beside the executable and their exports.
inline constexpr char kStoreScannerLibrary[] = "libnvavsapi.so";
inline constexpr char kSmtpSinkLibrary[] = "libnvsmtphk.so";
inline constexpr char kRegisterExport[] = "DllRegisterServer";
inline constexpr char kUnregisterExport[] = "DllUnregisterServer";
inline constexpr HRESULT kModuleNotFound = HResultFromWin32(ERROR_MOD_NOT_FOUND);  // 0x8007007E
inline constexpr HRESULT kExportNotFound = HResultFromWin32(ERROR_PROC_NOT_FOUND);

// The counting thread's waits: the first pass, then every later one.
inline constexpr DWORD kStorageCountFirstWaitMs = 5000;
inline constexpr DWORD kStorageCountWaitMs = 15000;
// Mailboxes whose name starts so (any case) are the server's own.
inline constexpr char kSystemMailboxPrefix[] = "SystemMailbox{";

// Loads `library` from the executable's directory, calls `exportName` (no
// arguments, an HRESULT) and unloads it: the export's result, the load or
// lookup failure, or E_FAIL after an exception.
HRESULT CallDllRegistrationExport(const char* library, const char* exportName);

HRESULT RegisterAVAPIDll();
HRESULT UnregisterAVAPIDll();
HRESULT RegisterSmtpHookLibrary();
HRESULT UnregisterSmtpHookLibrary();

// Counts the mailboxes that are not system mailboxes (resp. every public
// folder) of the global storage and stores the count in g_theStatistics;
// the walk ends early when `stop` is missing or set (the partial count is
// kept). 0, or E_FAIL after an exception (nothing stored).
HRESULT RegisterMBStorageHooks(HANDLE stop);
HRESULT RegisterPFStorageHooks(HANDLE stop);

// The "WebStorageHookManager" thread body: waits 5 s then 15 s between
// passes on its stop event and g_hServStopEvent; counts each kind whose
// poll counter moved since the last pass. Returns 0.
DWORD WebStorageHookManagerThread(SafeThreadStartInfo* info);

// True when `name` starts with kSystemMailboxPrefix in any case.
bool IsSystemMailboxName(std::string_view name);

namespace test {
// The directory the libraries are loaded from (empty: the executable's).
void SetModuleDirectory(std::string directory);
}  // namespace test

}  // namespace velmoran::hooks
