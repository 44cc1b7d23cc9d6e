#include "ondemand/nvstrods/policy_changes.h"

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/trace/trace.h"

namespace velmoran::nvstrods {

namespace {

enum class Effect { Servers, Params, None, ErrorActions, Stop };

struct Row {
  const char* oid;
  Effect effect;
};
constexpr Row kRows[] = {
    {oid::kTalmireAddress, Effect::Servers},
    {oid::kTalmirePort, Effect::Servers},
    {oid::kSCIPLocalInteractionMode, Effect::Params},
    {oid::kSCIPMaxSizeInMemoryData, Effect::Params},
    {oid::kSCIPConnectionTimeout, Effect::Params},
    {oid::kSCIPRestoreConnectionInterval, Effect::Params},
    {oid::kSCIPWorkingDirectory, Effect::Params},
    {oid::kQuarantineStoragePath, Effect::None},
    {oid::kScipErrorTable, Effect::ErrorActions},
    {oid::kOdsStopSignal, Effect::Stop},
    {oid::kOdsExStopSignal, Effect::Stop},
};

bool InSettings(const std::string& changed) {
  const std::string prefix = std::string(oid::kProductSettings) + ".";
  return changed.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

PolicyDecision DecidePolicyReactions(const std::vector<std::string>& changedOids) {
  PolicyDecision d;
  bool tableEntrySeen = false, settingsTraced = false;
  for (const std::string& changed : changedOids) {
    NVTRACE("", TRACE_INFO, 2, "Changed oid - %s\n", changed.c_str());
    const Row* match = nullptr;
    for (const Row& row : kRows)
      if (changed == row.oid) {
        match = &row;
        break;
      }
    if (match == nullptr) {
      if (InSettings(changed) && !tableEntrySeen && !settingsTraced) {
        NVTRACE("", TRACE_INFO, 1, "The settings have been changed...\n");
        settingsTraced = true;
      }
      continue;
    }
    switch (match->effect) {
      case Effect::Servers: d.servers = true; break;
      case Effect::Params: d.params = true; break;
      case Effect::ErrorActions: d.errorActions = true; break;
      case Effect::Stop: d.stop = true; break;
      case Effect::None: break;
    }
    if (match->effect != Effect::Stop) tableEntrySeen = true;
  }
  return d;
}

void ApplyPolicyReactions(const PolicyDecision& d, const PolicyReactions& r) {
  if (d.errorActions) {
    NVTRACE("", TRACE_INFO, 1, "Updating SRC_ERROR action table...\n");
    if (r.updateErrorActions) r.updateErrorActions();
  }
  if (d.params) {
    NVTRACE("", TRACE_INFO, 1, "Updating NVCIP Params...\n");
    if (r.updateParams) r.updateParams();
  }
  if (d.params || d.servers) {
    NVTRACE("", TRACE_INFO, 1, "Updating Server Pool...\n");
    if (r.updateServers) r.updateServers(d.params);
  }
  if (d.stop) {
    NVTRACE("", TRACE_INFO, 1, "Got command to stop manual scanning\n");
    if (r.stopScan) r.stopScan();
  }
}

void OnPolicyChanged(HNVMAMSG message, const PolicyReactions& reactions) {
  NVTRACE("", TRACE_INFO, 1, "OnPolicyChanged()\n");
  ChangeCursor cursor;
  int32_t rc = ZbpGetFirstChange(message, &cursor);
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Error %d in ZbpGetFirstChange\n", rc);
    return;
  }
  NVTRACE("", TRACE_INFO, 1, "Change notify #%d: %d entrie(s)\n", static_cast<int>(cursor.number),
          static_cast<int>(cursor.count));
  std::vector<std::string> changed;
  ZbPolicyVar var = nullptr;
  if (ZbpCreatePolicyVar(&var) != ZBP_OK) return;
  while (ZbpGetNextChange(&cursor, var) == ZBP_OK) {
    char text[257] = {};
    if (ZbpGetOID(var, text, sizeof text) == ZBP_OK) changed.emplace_back(text);
  }
  ZbpClose(var);
  ApplyPolicyReactions(DecidePolicyReactions(changed), reactions);
}

}  // namespace velmoran::nvstrods
