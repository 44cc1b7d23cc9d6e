#include "service/common/policy_change.h"

#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "foundation/trace/trace.h"

std::atomic<uint32_t> g_pendingChangeMask{0};

namespace {

namespace oid = velmoran::oid;
constexpr const char* kModule = "";
constexpr size_t kOidTextBytes = 256;

// Whether `changed` equals `prefix` or lies below it.
bool Under(std::string_view changed, std::string_view prefix) {
  if (changed.size() < prefix.size() || changed.compare(0, prefix.size(), prefix) != 0) return false;
  return changed.size() == prefix.size() || changed[prefix.size()] == '.';
}

}  // namespace

uint32_t PolicyChangeBits(std::string_view changed) {
  if (!Under(changed, oid::kProductSettings)) return 0;
  uint32_t bits = kChangeSettings;
  if (changed == oid::kQuarantineStoragePath) {
    bits |= kChangeQuarantineDir;
  } else if (Under(changed, oid::kStoreScanning)) {
    bits |= kChangeStorage;
    if (Under(changed, oid::kRealtimeScanGeneral) || Under(changed, oid::kBackgroundScanGeneral))
      bits |= kChangeStorageGeneral;
  } else if (Under(changed, oid::kTransportSettings)) {
    bits |= kChangeTransport;
  } else if (Under(changed, oid::kScanClientSettings)) {
    bits |= kChangeScanServer;
  }
  return bits;
}

bool IsStatisticsResetOid(std::string_view changed) {
  return changed == oid::kResetStart || changed == oid::kResetStartEx;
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
