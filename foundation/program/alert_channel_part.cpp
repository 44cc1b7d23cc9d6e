#include "foundation/program/alert_channel_part.h"

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

bool AlertChannelPart::start() {
  const HNVMAMODULE session = m_options.session ? m_options.session() : nullptr;
  const bool opened = m_options.queueless ? noqueue::report_init(session, m_options.sourceName, m_options.sourceOid)
                                          : report_init(session, m_options.sourceName, m_options.sourceOid);
  if (opened) return true;
  NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "%s", m_options.failureTrace);
  return !m_options.required;
}

void AlertChannelPart::stop() {
  if (m_options.queueless)
    noqueue::report_close();
  else
    report_close();
}

}  // namespace velmoran::program
