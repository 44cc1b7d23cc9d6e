#include "service/common/policy_change.h"

#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "foundation/trace/trace.h"

std::atomic<uint32_t> g_pendingChangeMask{0};

namespace {

constexpr const char* kModule = "";
constexpr size_t kOidTextBytes = 256;

// Whether `oid` equals `prefix` or lies below it.
bool Under(std::string_view oid, std::string_view prefix) {
  if (oid.size() < prefix.size() || oid.compare(0, prefix.size(), prefix) != 0) return false;
  return oid.size() == prefix.size() || oid[prefix.size()] == '.';
}

}  // namespace

uint32_t PolicyChangeBits(std::string_view oid) {
  if (!Under(oid, "1.3.6.1.4.1.6047.20.1")) return 0;
  uint32_t bits = kChangeSettings;
  if (oid == "1.3.6.1.4.1.6047.20.1.100.50.20") {
    bits |= kChangeQuarantineDir;
  } else if (Under(oid, "1.3.6.1.4.1.6047.20.1.300")) {
    bits |= kChangeStorage;
    if (Under(oid, "1.3.6.1.4.1.6047.20.1.300.10.1") || Under(oid, "1.3.6.1.4.1.6047.20.1.300.20.1"))
      bits |= kChangeStorageGeneral;
  } else if (Under(oid, "1.3.6.1.4.1.6047.20.1.200")) {
    bits |= kChangeTransport;
  } else if (Under(oid, "1.3.6.1.4.1.6047.20.1.100.70")) {
    bits |= kChangeScanServer;
  }
  return bits;
}

bool IsStatisticsResetOid(std::string_view oid) {
  return oid == "1.3.6.1.4.1.6047.20.3.4.1.1" || oid == "1.3.6.1.4.1.6047.20.3.4.1.3";
}

PolicyChange HandlePolicyChange(HNVMAMSG message) {
  PolicyChange change;
  ChangeCursor cursor;
  int32_t rc = ZbpGetFirstChange(message, &cursor);
  if (rc != ZBP_OK) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Error %d in ZbpGetFirstChange\n", rc);
    return change;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "Change notify #%d: %d entrie(s)\n", static_cast<int>(cursor.number),
          static_cast<int>(cursor.count));
  ZbPolicyVar var = nullptr;
  if (ZbpCreatePolicyVar(&var) != ZBP_OK) return change;
  while (ZbpGetNextChange(&cursor, var) == ZBP_OK) {
    char text[kOidTextBytes] = {};
    if (ZbpGetOID(var, text, sizeof(text)) != ZBP_OK) continue;
    NVTRACE(kModule, TRACE_INFO, 3, "Changed oid - %s\n", text);
    ++change.entries;
    change.bits |= PolicyChangeBits(text);
    if (IsStatisticsResetOid(text)) change.resetRequested = true;
  }
  ZbpClose(var);
  g_pendingChangeMask.fetch_or(change.bits);
  if (change.resetRequested && g_theStatistics) {
    NVTRACE(kModule, TRACE_INFO, 3, "Got request to reset statistics\n");
    g_theStatistics->requestReset();
  }
  return change;
}

bool ApplySettingsChange(uint32_t mask) {
  if (!g_theSettings) return false;
  if (!g_theSettings->read(false)) {
    report_event(service_alerts::kSettingsNotRead);
    return false;
  }
  g_theSettings->dump();
  if (mask & kChangeStorageGeneral) g_theSettings->updateMSEregistry(true);
  return true;
}
