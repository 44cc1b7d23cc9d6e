#include "lib/service/common/policy_change.h"

#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/oid_text.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"

std::atomic<uint32_t> g_pendingChangeMask{0};

namespace {

namespace oid = velmoran::oid;
constexpr const char* kModule = "";

// Whether `changed` equals `prefix` or lies below it.
bool Under(std::string_view changed, std::string_view prefix) {
  return changed == prefix || velmoran::policy::OidBelow(changed, prefix);
}

// Appends one OID to the list text, with its display name when it has one.
void ListOid(std::string& list, const char* oidText) {
  if (!list.empty()) list += ", ";
  list += oidText;
  if (const char* name = NvOidToName(oidText); name != nullptr && *name != '\0') {
    list += " (";
    list += name;
    list += ")";
  }
}

// The flags and traces of a changed setting (below .20.1) whose bits are
// `bits`.
void NoteSetting(std::string_view changed, uint32_t bits, PolicyChange& change) {
  if (changed != oid::kScheduledTasksTable) change.otherSettingsChanged = true;
  if (!change.settingsChanged) {
    NVTRACE(kModule, TRACE_INFO, 3, "The settings have been changed...\n");
    change.settingsChanged = true;
  }
  if (changed == oid::kUrgentSettingsChange) {
    change.urgent = true;
  } else if (bits & kChangeQuarantineDir) {
    change.quarantineDirChanged = true;
  } else if (Under(changed, oid::kRealtimeScanGeneral)) {
    NVTRACE(kModule, TRACE_INFO, 3, "Realtime general scanning settings changed...\n");
  } else if (Under(changed, oid::kBackgroundScanGeneral)) {
    NVTRACE(kModule, TRACE_INFO, 3, "Background general scanning settings changed...\n");
  } else if (changed == oid::kScheduledTasksTable) {
    NVTRACE(kModule, TRACE_INFO, 3, "Scheduled Processing Table changed...\n");
    change.scheduledTableChanged = true;
  }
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

PolicyCommand PolicyCommandOf(std::string_view changed) {
  if (IsStatisticsResetOid(changed)) return PolicyCommand::StatisticsReset;
  if (changed == oid::kOdsStartSignal || changed == oid::kOdsExStartSignal) return PolicyCommand::OnDemandStart;
  if (changed == oid::kOdsStopSignal || changed == oid::kOdsExStopSignal) return PolicyCommand::OnDemandStop;
  return PolicyCommand::None;
}

std::vector<velmoran::program::PolicyOid> PolicyChangeOids() {
  return {{oid::kProductSettings, true}, {oid::kProductCommands, true}};
}

PolicyChange ClassifyPolicyChange(const std::vector<std::string>& oids) {
  PolicyChange change;
  for (const std::string& text : oids) {
    if (text.empty()) continue;
    if (Under(text, oid::kProductCommands)) {
      // Every command variable is listed, also one that asks for nothing.
      switch (PolicyCommandOf(text)) {
        case PolicyCommand::StatisticsReset: change.resetRequested = true; break;
        case PolicyCommand::OnDemandStart: change.startCommand = true; break;
        case PolicyCommand::OnDemandStop: change.stopCommand = true; break;
        case PolicyCommand::None: break;
      }
      ListOid(change.list, text.c_str());
    } else if (const uint32_t bits = PolicyChangeBits(text); bits != 0) {
      change.bits |= bits;
      NoteSetting(text, bits, change);
      ListOid(change.list, text.c_str());
    }
  }
  return change;
}

PolicyChange HandlePolicyChange(const std::vector<std::string>& oids) {
  const PolicyChange change = ClassifyPolicyChange(oids);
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
