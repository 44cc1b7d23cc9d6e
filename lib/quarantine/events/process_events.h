#pragma once
// The quarantine manager's process-wide events: how its worker threads learn
// of the process's end and of changed settings.
//
// The service module creates all seven, non-signalled, before any worker
// object exists (CreateProcessEvents) and closes them after every worker has
// stopped (CloseProcessEvents); in between the handles do not change, so
// threads read them without a lock. g_hGobalExitEvent is set once, at
// shutdown, and never reset.
//
//   event                                         reset   waited on by
//   g_hGobalServiceStopEvent                      manual  the exit watcher
//   g_hGobalExitEvent                             manual  every worker thread
//   g_hReprocessParamsChangedEvent                auto    the periodic-task watcher
//   g_hReprocessUnsafeMessagesTimeOutChangedEvent auto    the periodic-task watcher
//   g_hSampleSubmitMessagesTimeOutChangedEvent    auto    the periodic-task watcher
//   g_hLogQuarantineDirChangedEvent               auto    the action log's watcher
//   g_hLogQuarantineDirRotateValsChangedEvent     auto    the action log's watcher
//
// A further change signal, g_QuarantineDirChanged (event_map.h), holds one
// event per quarantine object and is signalled as a whole.
#include "platform/kobj/kobj.h"

namespace vlt {

extern HANDLE g_hGobalServiceStopEvent;
extern HANDLE g_hGobalExitEvent;
extern HANDLE g_hReprocessParamsChangedEvent;
extern HANDLE g_hReprocessUnsafeMessagesTimeOutChangedEvent;
extern HANDLE g_hSampleSubmitMessagesTimeOutChangedEvent;
extern HANDLE g_hLogQuarantineDirChangedEvent;
extern HANDLE g_hLogQuarantineDirRotateValsChangedEvent;

// Creates the seven events; false (and none left open) when one cannot be
// made.
bool CreateProcessEvents();
// Closes them and clears the handles.
void CloseProcessEvents();

}  // namespace vlt
