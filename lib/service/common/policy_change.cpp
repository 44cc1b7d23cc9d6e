#include "lib/service/common/policy_change.h"

#include <string>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/settings/settings.h"
#include "foundation/statistics/statistics.h"
#include "foundation/text/lang.h"
#include "foundation/trace/trace.h"

std::atomic<uint32_t> g_pendingChangeMask{0};

namespace {

constexpr const char* kModule = "";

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

// The flags and traces of a changed setting (below .20.1) with the table's
// `flags`.
void NoteSetting(uint32_t flags, PolicyChange& change) {
  if (!(flags & kScheduledTable)) change.otherSettingsChanged = true;
  if (!change.settingsChanged) {
    NVTRACE(kModule, TRACE_INFO, 3, "The settings have been changed...\n");
    change.settingsChanged = true;
  }
  if (flags & kUrgentChange) {
    change.urgent = true;
  } else if (flags & kChangeQuarantineDir) {
    change.quarantineDirChanged = true;
  } else if (flags & kRealtimeGeneral) {
    NVTRACE(kModule, TRACE_INFO, 3, "Realtime general scanning settings changed...\n");
  } else if (flags & kBackgroundGeneral) {
    NVTRACE(kModule, TRACE_INFO, 3, "Background general scanning settings changed...\n");
  } else if (flags & kScheduledTable) {
    NVTRACE(kModule, TRACE_INFO, 3, "Scheduled Processing Table changed...\n");
    change.scheduledTableChanged = true;
  }
}

}  // namespace

PolicyChange ClassifyPolicyChange(const std::vector<std::string>& oids) {
  PolicyChange change;
  for (const std::string& text : oids) {
    const uint32_t flags = velmoran::program::FlagsOf(kServicePolicyTable, text);
    if (flags & kCommand) {
      // Every command variable is listed, also one that asks for nothing.
      if (flags & kStatisticsReset) change.resetRequested = true;
      if (flags & kOnDemandStart) change.startCommand = true;
      if (flags & kOnDemandStop) change.stopCommand = true;
      ListOid(change.list, text.c_str());
    } else if (flags & kChangeSettings) {
      change.bits |= flags & kChangeBits;
      NoteSetting(flags, change);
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
