#pragma once
// The SMTP sink module's process-wide life: load and unload, trace set-up
// in its host, the lazy start of the process-wide services and the stop
// that undoes it, the watcher of the protection service's stop event, and
// the reports of caught structured exceptions and failed starts.
//
// The module's one object (Library()) holds the handle and load time and
// the parts its start brings up, in this order: the crash handler, the stop
// event, language and texts, the alert channel, the settings store and
// statistics, the agent provider, the quarantine client, the agent watcher,
// the scan client, file-type recognition, and last the stop signal (whose
// stop, the first of a shutdown, signals the watcher and sets the stop
// event). What a part set up is its member, reached through the object's
// accessors (null or none while the module is not started).
//
// Start-up is lazy (foundation/program/lazy_start.h): loading only sets up
// tracing; the first sink object (or message) starts the parts, the release
// of the last sink object stops them (a sink object holds a use). A failed
// start is undone at once, raises alert 610 and is tried again by a later
// start_up once its back-off has passed (kStartupRetryFirstMs, doubled per
// failure up to kStartupRetryMaxMs); there is no given-up state. While the
// module is not started, sinks ask the host to defer the mail.
//
// The stop event (manual reset) is set while the protection service is down
// or the module is stopping: messages are then deferred and waits end. Only
// the start, the stop and agentWatcherThread write it; message threads read
// it.
//
// Lock order: the start's lock, then the locks of the services it starts.
// The lock is never held while a message is handled.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/crash/crash_handler.h"
#include "foundation/program/lazy_start.h"
#include "foundation/sync/safe_thread.h"
#include "lib/service/common/global_events.h"
#include "platform/kobj/kobj.h"
#include "platform/modules/module.h"

class NVMAProvider;

namespace velmoran::smtpsink {

class CSettings;
class CStatistics;

// Back-off of start attempts after a failure.
constexpr uint32_t kStartupRetryFirstMs = 5000;
constexpr uint32_t kStartupRetryMaxMs = 300000;
// The protection service's stop event: held unsignalled while it runs.
using ::kServiceStopEventName;
// How long the watcher waits before it opens that event again: while the
// service is down (mail then waits), its return is seen within this time.
constexpr uint32_t kWatcherPollMs = 1000;
constexpr const char kDebugKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran\\Debug\\NVSMTPHK";
constexpr const char kTraceConfigFile[] = "nvsmtphk.cfg";
constexpr const char kSourceName[] = "Norvane Velmoran Daemon";
constexpr const char kSourceOid[] = "1.3.6.1.4.1.6047.20";

// The module's one object.
class SinkLibrary {
 public:
  SinkLibrary();
  ~SinkLibrary();
  SinkLibrary(const SinkLibrary&) = delete;
  SinkLibrary& operator=(const SinkLibrary&) = delete;

  // Load: the module handle and the load time (seconds of the system time).
  void attach(plat::mod::HMODULE module);
  plat::mod::HMODULE module() const { return m_module; }
  uint32_t loadTime() const { return m_loadTime; }

  // The lazy start: true when the parts run.
  bool startUp();
  // A sink object holds a use from its construction to its destruction; the
  // last one's release stops the parts.
  void holdSink();
  void releaseSink();
  int32_t sinkInstances() const;
  // The unload: stops the parts whatever the uses.
  void stop();
  bool initialized() const;
  // Failed attempts since load; never reset.
  int startupFailures() const;

  // What the start set up.
  CSettings* settings() const;
  CStatistics* statistics() const;
  NVMAProvider* provider() const;
  plat::Handle stopEvent() const;
  SafeThread* agentWatcher() const;

  // For the test seams.
  program::LazyStart& lazyStart();

 private:
  struct Parts;
  plat::mod::HMODULE m_module = nullptr;
  uint32_t m_loadTime = 0;
  std::unique_ptr<Parts> m_parts;
};

// Made on first use and kept for the life of the process.
SinkLibrary& Library();

// Load and unload of the library (its constructor and destructor): the
// module handle, the load time and the trace set-up.
void ModuleAttach(plat::mod::HMODULE module);
void ModuleDetach();
// Sets up tracing when the host program is "inetinfo" or "regsvr32".
void IdentifyHostProcess(plat::mod::HMODULE module, const char* configFile);

// The guarded lazy start: true when the library is initialised.
bool start_up();
// True when the stop event is missing or signalled.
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
// Makes the start of the part named `part` fail until it is called again
// (empty: none).
void FailStartupPart(const std::string& part);
// Forgets the failures and the back-off (a fresh load).
void ResetStartupFailures();
}  // namespace test

}  // namespace velmoran::smtpsink
