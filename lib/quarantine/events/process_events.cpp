#include "lib/quarantine/events/process_events.h"

namespace vlt {

HANDLE g_hGobalServiceStopEvent = nullptr;
HANDLE g_hGobalExitEvent = nullptr;
HANDLE g_hReprocessParamsChangedEvent = nullptr;
HANDLE g_hReprocessUnsafeMessagesTimeOutChangedEvent = nullptr;
HANDLE g_hSampleSubmitMessagesTimeOutChangedEvent = nullptr;
HANDLE g_hLogQuarantineDirChangedEvent = nullptr;
HANDLE g_hLogQuarantineDirRotateValsChangedEvent = nullptr;

namespace {

struct EventSlot {
  HANDLE* handle;
  bool manualReset;
};

const EventSlot kEvents[] = {
    {&g_hGobalServiceStopEvent, true},
    {&g_hGobalExitEvent, true},
    {&g_hReprocessParamsChangedEvent, false},
    {&g_hReprocessUnsafeMessagesTimeOutChangedEvent, false},
    {&g_hSampleSubmitMessagesTimeOutChangedEvent, false},
    {&g_hLogQuarantineDirChangedEvent, false},
    {&g_hLogQuarantineDirRotateValsChangedEvent, false},
};

}  // namespace

bool CreateProcessEvents() {
  for (const EventSlot& e : kEvents) {
    *e.handle = plat::CreateEvent(e.manualReset, false);
    if (*e.handle == nullptr) {
      CloseProcessEvents();
      return false;
    }
  }
  return true;
}

void CloseProcessEvents() {
  for (const EventSlot& e : kEvents) {
    if (*e.handle != nullptr) plat::CloseHandle(*e.handle);
    *e.handle = nullptr;
  }
}

}  // namespace vlt
