#pragma once
// Process-wide state of the protection service that its foundation parts
// consult.
#include <atomic>

#include "foundation/statistics/statistics.h"
#include "platform/kobj/kobj.h"

// Set once the service has come up (the control thread registered the store
// scanner, or could not be started); the statistics handler flushes only
// while it is set. False at start-up.
extern std::atomic<bool> g_bServiceReady;

// The service's own stop event (unnamed, manual reset): made by the
// service's start-up, set when it is asked to stop, null outside a run.
// Every wait of the service's threads includes it.
extern std::atomic<HANDLE> g_hServStopEvent;

// The control thread's wake-up (unnamed, automatic reset): set by start-up
// and by a policy change that is to be read at once.
extern std::atomic<HANDLE> g_hSettingsChangedEvent;
// The scheduled-task thread's wake-up (unnamed, manual reset): set when the
// scheduled-scan table changed or the agent connection came back.
extern std::atomic<HANDLE> g_hScheduledTasksEvent;

// True when g_hServStopEvent does not exist or is set within `timeoutMs`.
bool IsStopSignalled(DWORD timeoutMs);

// A thread of the service that did not end within its stop time runs on
// detached (it cannot be killed) and may still read g_theSettings,
// g_theStatistics and the agent provider in the step it is in. Its owner
// notes it here; from then on the parts that own those objects keep them
// for the rest of the process instead of deleting them. Any thread.
void NoteLingeringServiceThread(const char* name);
bool ServiceThreadsLinger();
namespace velmoran::service::test {
// Forgets the noted threads (a test's own process state).
void ForgetLingeringServiceThreads();
}  // namespace velmoran::service::test

// Returns at once on a stop or when the Information Store is not installed;
// otherwise waits (60 s slices on the stop event) until the service
// "MSExchangeIS" runs, then 5 s more when it ran at the first look, 15 s
// when it has just started, so that the store can be read.
void WaitForExchangeServer();

// The statistics hooks of the protection service: the transport service
// probe, the reset call to the managed transport agent's listeners, and
// g_bServiceReady as the flushing switch.
CStatisticsHooks ProtectionServiceStatisticsHooks();
