#pragma once
// Tracing and exception reports of the message operations: the module tag,
// the entry line of an operation, and the report of an exception caught
// inside one (the host installs its own report; by default it is traced).
#include <string>

#include "foundation/crash/crash_handler.h"
#include "foundation/trace/trace.h"

namespace velmoran::mime {

inline constexpr char kOpsTraceModule[] = "mimeops";

#define MIMEOPS_TRACE(severity, level, ...) NVTRACE(::velmoran::mime::kOpsTraceModule, severity, level, __VA_ARGS__)
// "Name()\n" at information severity, level 0.
#define MIMEOPS_ENTRY(name) MIMEOPS_TRACE(TRACE_INFO, 0, "%s()\n", name)

// Report of an exception caught in an operation: the structured exception
// (or null) with the operation's name (or null), or a text describing any
// other exception. It must not throw.
using MimeExceptionReport = void (*)(const SE_Exception* e, const char* operation,
                                     const std::string& text);
void SetMimeExceptionReport(MimeExceptionReport report);
void ReportMimeException(const SE_Exception* e, const char* operation, const std::string& text);

}  // namespace velmoran::mime
