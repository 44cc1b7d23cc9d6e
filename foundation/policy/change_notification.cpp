#include "foundation/policy/change_notification.h"

#include "foundation/policy/policy_client.h"
#include "foundation/trace/trace.h"

namespace velmoran::policy {

namespace {
// An OID's text, at most 256 bytes, and its terminator.
constexpr uint32_t kOidTextBytes = 257;
}  // namespace

bool ReadPolicyChange(HNVMAMSG message, const ChangeTrace& trace, const ChangedOid& each) {
  ChangeCursor cursor;
  const int32_t rc = ZbpGetFirstChange(message, &cursor);
  if (rc != ZBP_OK) {
    NVTRACE(trace.module, TRACE_ERROR, 1, "Error %d in ZbpGetFirstChange\n", static_cast<int>(rc));
    return false;
  }
  if (trace.noticeLevel > 0)
    NVTRACE(trace.module, TRACE_INFO, trace.noticeLevel, "Change notify #%d: %d entrie(s)\n",
            static_cast<int>(cursor.number), static_cast<int>(cursor.count));
  ZbPolicyVar var = nullptr;
  if (ZbpCreatePolicyVar(&var) != ZBP_OK || var == nullptr) return false;
  while (ZbpGetNextChange(&cursor, var) == ZBP_OK) {
    char text[kOidTextBytes] = {};
    if (ZbpGetOID(var, text, sizeof text) != ZBP_OK)
      text[0] = '\0';
    else if (trace.oidLevel > 0)
      NVTRACE(trace.module, TRACE_INFO, trace.oidLevel, "Changed oid - %s\n", text);
    each(text, var);
  }
  ZbpClose(var);
  return true;
}

}  // namespace velmoran::policy
