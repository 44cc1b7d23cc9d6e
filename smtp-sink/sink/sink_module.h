#pragma once
// The SMTP sink module's process-wide state: load and unload, trace set-up
// in its host, the lazy start of the process-wide services and the clean-up
// that undoes it, the watcher of the protection service's stop event, and
// the reports of caught structured exceptions and failed starts.
//
// Start-up is lazy: loading only sets up tracing; the first sink object (or
// message) runs start_up, the release of the last sink object runs cleanup.
// A failed start is undone at once, raises alert 610 and is tried again by a
// later start_up once its back-off has passed (kStartupRetryFirstMs, doubled
// per failure up to kStartupRetryMaxMs); there is no given-up state. While
// the module is not started, sinks ask the host to defer the mail.
//
// g_hStopEvent (manual reset) is set while the protection service is down
// or the module is stopping: messages are then deferred and waits end.
// Only startup, cleanup and agentWatcherThread write it; message threads
// read it.
//
// Lock order: g_startupLock, then the locks of the services it starts. The
// lock is never held while a message is handled.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/crash/crash_handler.h"
#include "foundation/sync/safe_thread.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"
#include "lib/service/common/global_events.h"

class NVMAProvider;

namespace velmoran::smtpsink {

class CSettings;

// Back-off of start attempts after a failure.
constexpr uint32_t kStartupRetryFirstMs = 5000;
constexpr uint32_t kStartupRetryMaxMs = 300000;
// The protection service's stop event: held unsignalled while it runs.
using ::kServiceStopEventName;
// How long the watcher waits before it opens that event again.
constexpr uint32_t kWatcherPollMs = 30000;
constexpr const char kDebugKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVSMTPHK";
constexpr const char kTraceConfigFile[] = "nvsmtphk.cfg";
constexpr const char kSourceName[] = "Norvane Velmoran Daemon";
constexpr const char kSourceOid[] = "1.3.6.1.4.1.6047.20";

extern plat::mod::HMODULE g_hModule;
extern uint32_t g_loadTime;  // seconds of the system time at load
extern std::mutex g_startupLock;
extern std::atomic<bool> g_libraryInitialized;
extern int g_startupFailures;  // failed attempts since load; never reset
extern std::atomic<plat::Handle> g_hStopEvent;
extern CSettings* g_theSettings;
extern NVMAProvider* g_theNVMAProvider;
extern SafeThread* g_agentWatcher;
extern std::atomic<int32_t> g_sinkInstances;

// Load and unload of the library (its constructor and destructor): the
// module handle, the load time and the trace set-up.
void ModuleAttach(plat::mod::HMODULE module);
void ModuleDetach();
// Sets up tracing when the host program is "inetinfo" or "regsvr32".
void IdentifyHostProcess(plat::mod::HMODULE module, const char* configFile);

// The guarded lazy start: true when the library is initialised.
bool start_up();
bool startup();
void cleanup();
// The release of the last sink object: cleanup under the start-up lock.
void OnLastSinkReleased();
// True when g_hStopEvent is missing or signalled.
bool IsServiceDown();

DWORD agentWatcherThread(SafeThreadStartInfo* info);

void ReportSEException(const SE_Exception& e, const char* place);
void ReportSEExceptionNoContext(const SE_Exception& e);
// One error entry in the system log (syslog) for a failed start.
void ReportStartupFailure();
// The text of that entry.
std::string StartupFailureText();

// A walk of a frame-pointer chain appended to an exception description: the
// header lines, then per frame "%08X  %08p  %03X:%08X(rva:%08X) %s" and, when
// readable, "Code: " with the first 8 bytes at the address. Nothing when
// `frame` is null or the text is within 128 characters of `capacity`.
void DumpCallStack(const void* address, const void* frame, std::string& text, size_t capacity);

namespace test {
// Makes start-up step `step` (numbered as the steps of startup, 0: none)
// fail until it is called again.
void FailStartupStep(int step);
// Forgets the failures and the back-off (a fresh load).
void ResetStartupFailures();
}  // namespace test

}  // namespace velmoran::smtpsink
