#include "foundation/program/host_parts.h"

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

bool CrashHandlerPart::start() {
  CrashHandlerInit(m_module, m_settingsKey);
  return true;
}

void CrashHandlerPart::stop() { CrashHandlerCleanup(); }

bool StopEventPart::start() {
  plat::Handle made = plat::CreateEvent(true, false);
  if (made == nullptr) {
    NVTRACE(m_traceModule, TRACE_ERROR, 1, "CreateEvent(g_hStopEvent) failed with error 0x%08X\n",
            static_cast<unsigned>(plat::GetLastError()));
    return false;
  }
  m_event = made;
  return true;
}

void StopEventPart::stop() {
  if (plat::Handle made = m_event.exchange(nullptr)) plat::CloseHandle(made);
}

void StopEventPart::signal() {
  if (plat::Handle made = m_event.load()) plat::SetEvent(made);
}

}  // namespace velmoran::program
