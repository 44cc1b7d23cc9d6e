#include "quarantine-client/quarantine_client_part.h"

#include "foundation/trace/trace.h"

namespace velmoran::quarantine {

bool QuarantineClientPart::start() {
  QuarantineClientOptions client = m_options.client;
  if (m_options.settings) client.settings = m_options.settings();
  if (CreateQuarantineManager(client)) return true;
  if (m_options.failureTraced)
    NVTRACE(m_options.traceModule, m_options.required ? TRACE_ERROR : TRACE_WARNING, 1,
            "CreateQuarantineManager() failed\n");
  return !m_options.required;
}

void QuarantineClientPart::stop() { DestroyQuarantineManager(); }

}  // namespace velmoran::quarantine
