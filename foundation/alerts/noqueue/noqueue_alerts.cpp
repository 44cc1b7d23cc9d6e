#include "foundation/alerts/noqueue/noqueue_alerts.h"

#include <atomic>
#include <optional>
#include <string>

#include "foundation/trace/trace.h"

namespace noqueue {

namespace {
const char* const kTraceModule = "alerting";
// Set before and cleared after the threads that raise alerts run.
HNVMAMODULE g_session = nullptr;
std::optional<std::string> g_sourceName;
std::optional<std::string> g_sourceOid;
std::atomic<uint16_t> g_marker{ALERT_RECORD_WIDE};
}  // namespace

void SetRecordMarker(uint16_t marker) { g_marker = marker; }

bool report_init(HNVMAMODULE session, const char* sourceName, const char* sourceOid) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_init()\n");
  NVTRACE(kTraceModule, TRACE_INFO, 1, "Source: %s, OID: %s\n", sourceName ? sourceName : "(null)",
          sourceOid ? sourceOid : "(null)");
  if (!session || !sourceName || !sourceOid) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Invalid parameter\n");
    return false;
  }
  g_session = session;
  try {
    g_sourceName = sourceName;
    g_sourceOid = sourceOid;
  } catch (...) {
    return false;
  }
  return true;
}

bool report_close() {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_close()\n");
  g_sourceName.reset();
  g_sourceOid.reset();
  return true;
}

bool report_event_args(uint32_t severity, uint16_t alertId, uint32_t count, const alerts_detail::Arg* args,
                       size_t given) {
  NVTRACE(kTraceModule, TRACE_INFO, 1, "report_event(type=%u, id=%u, count=%u)\n", severity,
          static_cast<unsigned>(alertId), count);
  if (count > ALERT_MAX_ARGS) count = ALERT_MAX_ARGS;
  AlertRecord record;
  try {
    record.sizeMarker = g_marker;
    record.sourceOid = g_sourceOid;
    record.sourceName = g_sourceName;
    record.alertId = alertId;
    record.severity = AlertSeverity(severity);
    record.flag = 1;
    for (uint32_t i = 0; i < count; ++i) {
      const alerts_detail::Arg a = i < given ? args[i] : alerts_detail::Arg{};
      if (!a.text) {
        record.args.emplace_back(std::nullopt);
        continue;
      }
      std::string text(a.text);
      for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
      // The caller's own text is cleaned in place too.
      if (a.buffer)
        for (char* p = a.buffer; *p; ++p)
          if (*p == '\r' || *p == '\n') *p = ' ';
      if (a.str) *a.str = text;
      NVTRACE(kTraceModule, TRACE_INFO, 1, "arg[%d]:%s\n", static_cast<int>(i), text.c_str());
      record.args.emplace_back(std::move(text));
    }
  } catch (...) {
    return false;
  }
  NVMASTATUS status = SendAlert(g_session, &record, kSendTimeoutMs);
  return (status & 0xC0000000u) == 0;
}

bool report_event_list(const AlertDef& alert, const std::vector<std::string>& args) {
  if (args.size() != alert.args) {
    NVTRACE(kTraceModule, TRACE_ERROR, 1, "Alert %u takes %u arguments, not %zu: not sent\n",
            static_cast<unsigned>(alert.id), alert.args, args.size());
    return false;
  }
  std::vector<alerts_detail::Arg> list;
  list.reserve(args.size() + 1);
  for (const std::string& a : args) list.push_back(alerts_detail::MakeArg(a));
  list.push_back(alerts_detail::Arg{});
  return report_event_args(alert.severity, alert.id, alert.args, list.data(), args.size());
}

}  // namespace noqueue
