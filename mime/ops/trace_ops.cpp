#include "mime/ops/trace_ops.h"

#include <atomic>

namespace velmoran::mime {

namespace {

void TraceReport(const SE_Exception* e, const char* operation, const std::string& text) {
  if (e) {
    MIMEOPS_TRACE(TRACE_ERROR, 0, "Caught SE_Exception at '%s'. %s\n", operation ? operation : "",
                  e->getDescription().c_str());
  } else if (!text.empty()) {
    MIMEOPS_TRACE(TRACE_ERROR, 0, "%s\n", text.c_str());
  }
}

std::atomic<MimeExceptionReport> g_report{&TraceReport};

}  // namespace

void SetMimeExceptionReport(MimeExceptionReport report) {
  g_report.store(report ? report : &TraceReport, std::memory_order_release);
}

void ReportMimeException(const SE_Exception* e, const char* operation, const std::string& text) {
  g_report.load(std::memory_order_acquire)(e, operation, text);
}

}  // namespace velmoran::mime
