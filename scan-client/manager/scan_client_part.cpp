#include "scan-client/manager/scan_client_part.h"

#include "foundation/trace/trace.h"
#include "scan-client/channel/nvcipc.h"

namespace velmoran::scanclient {

bool ScanClientPart::start() {
  if (m_options.traceFile && DebugIsOutputOn()) {
    const std::string file = m_options.traceFile();
    NVTRACE(m_options.traceModule, TRACE_INFO, 1, "nvcipSetTrace('%s')\n", file.c_str());
    nvcipc::nvcipSetTrace(file.c_str(), 9, 1, 1);
  }
  if (m_options.start()) return true;
  NVTRACE(m_options.traceModule, TRACE_ERROR, 1, "%s", m_options.failureTrace);
  return false;
}

void ScanClientPart::stop() { m_options.stop(); }

}  // namespace velmoran::scanclient
