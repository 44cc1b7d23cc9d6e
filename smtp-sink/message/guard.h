#pragma once
// The guard every mail-message operation runs its calls of the SMTP
// service's objects under: the structured-exception translator is
// installed, a structured exception goes to the process's report of caught
// exceptions (foundation/crash; the sink installs its own), any other
// exception is traced as "***EXCEPTION!!!\n". Nothing is thrown on; the
// caller keeps its result as the body left it. Shared by the sink's folders.
#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"
#include "smtp-sink/settings/trace_module.h"

namespace velmoran::smtpsink {

// True when the body ran to its end.
template <class F>
bool Guarded(F&& body) noexcept {
  const SeTranslatorFunction previous = SeTranslatorInstall();
  bool completed = false;
  try {
    body();
    completed = true;
  } catch (const SE_Exception& e) {
    ReportSeException(e);
  } catch (...) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "***EXCEPTION!!!\n");
  }
  SeTranslatorRestore(previous);
  return completed;
}

}  // namespace velmoran::smtpsink
