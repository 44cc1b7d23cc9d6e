#include "setup/nvagmsei/host_checks.h"

#include "foundation/trace/trace.h"
#include "setup/common/protocol.h"
#include "standins/cluster/clusapi.h"

namespace velmoran::setup {

namespace {
constexpr LONG EPT_S_NOT_REGISTERED = 1753;
}  // namespace

int isCluster(const char* name) {
  LONG error = ERROR_SUCCESS;
  HCLUSTER cluster = OpenCluster(name, &error);
  if (cluster != nullptr) CloseCluster(cluster);
  const int node = error != ERROR_SERVICE_DOES_NOT_EXIST && error != EPT_S_NOT_REGISTERED ? 1 : 0;
  NVTRACE(kTraceModule, TRACE_INFO, 1, "OpenCluster(NULL) returned %d, hCluster=0x%08X -> bResult=%d",
          static_cast<int>(error), cluster != nullptr ? 1u : 0u, node);
  return node;
}

}  // namespace velmoran::setup
