#include "foundation/program/agent_provider_part.h"

#include <new>

#include "foundation/agent/nvma_provider.h"
#include "foundation/trace/trace.h"

namespace velmoran::program {

AgentProviderPart::~AgentProviderPart() { delete m_provider.exchange(nullptr); }

bool AgentProviderPart::start() {
  NVMAProvider* made =
      m_options.versionControl ? new (std::nothrow) vch::NVMAProvider() : new (std::nothrow) NVMAProvider();
  if (made == nullptr) {
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "Couldn't create NVMAProvider\n");
    return false;
  }
  m_provider = made;
  if (m_options.attach) m_options.attach(*made);
  if (!made->init(m_options.sourceName, m_options.sourceOid, m_options.templateOid)) {
    NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "%s", m_options.initFailure);
    stop();
    return false;
  }
  if (m_options.connected) m_options.connected(*made);
  return true;
}

void AgentProviderPart::stop() {
  NVMAProvider* made = m_provider.exchange(nullptr);
  if (made == nullptr) return;
  if (m_options.cleanupAtStop) made->cleanup();
  if (m_options.cleanedUp) m_options.cleanedUp(*made);
  if (m_options.keepAtStop && m_options.keepAtStop())
    KeepForRestOfProcess(made);
  else
    delete made;
}

}  // namespace velmoran::program
