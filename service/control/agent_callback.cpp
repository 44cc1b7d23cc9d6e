#include "service/control/agent_callback.h"

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/program/program_frame.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/policy_change.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "service/control/control_thread.h"

namespace velmoran::control {

namespace {
constexpr const char* kModule = "";

void SetIfOpen(const std::atomic<plat::Handle>& event) {
  if (const plat::Handle handle = event.load()) plat::SetEvent(handle);
}
}  // namespace

NVMASTATUS ManagementAgentCallback(HNVMAMSG message) {
  switch (NVMAGetMessageID(message)) {
    case NVMAM_GET_VERSION: {
      const uint8_t version[2] = {static_cast<uint8_t>(kServiceVersion & 0xFF),
                                  static_cast<uint8_t>(kServiceVersion >> 8)};
      NVMASetResponseData(message, version, sizeof version);
      NVTRACE(kModule, TRACE_INFO, 3, "CALLBACK: NVMAM_GET_VERSION received\n");
      break;
    }
    case NVMAM_PING: NVTRACE(kModule, TRACE_INFO, 6, "CALLBACK: NVMAM_PING received\n"); break;
    case NVMAM_QUERY_END_SESSION:
      NVTRACE(kModule, TRACE_INFO, 3, "CALLBACK: NVMAM_QUERY_END_SESSION received\n");
      break;
    case NVMAM_END_SESSION: NVTRACE(kModule, TRACE_INFO, 3, "CALLBACK: NVMAM_END_SESSION received\n"); break;
    case CHN_POLICY_CHANGED:
      NVTRACE(kModule, TRACE_INFO, 3, "CALLBACK: CHN_POLICY_CHANGED received\n");
      program::DeliverToRunningProgram(message, {kModule, 3, 3});
      break;
    default: break;
  }
  return NVMA_OK;
}

void ReactToPolicyChange(const std::vector<std::string>& oids, const AgentCallbackHooks& hooks) {
  // Records the bits and the statistics reset; the rest is acted on here.
  const PolicyChange change = HandlePolicyChange(oids);
  if (change.startCommand) {
    NVTRACE(kModule, TRACE_INFO, 1, "Got command to start manual scanning\n");
    RequestOnDemandStart();
  }
  if (change.stopCommand) {
    NVTRACE(kModule, TRACE_INFO, 1, "Got command to stop manual scanning\n");
    RequestOnDemandStop();
  }
  if (change.settingsChanged) {
    NVTRACE(kModule, TRACE_INFO, 1, "Setting were changed. : %s\n", change.list.c_str());
    report_event(service_alerts::kSettingsChanged, change.list);
  }
  if ((change.bits & kChangeStorageGeneral) || change.urgent) SetIfOpen(g_hSettingsChangedEvent);
  if (change.scheduledTableChanged) SetIfOpen(g_hScheduledTasksEvent);
  if (change.quarantineDirChanged) {
    NVTRACE(kModule, TRACE_INFO, 1, "Try to update NVAV exclusion list\n");
    if (hooks.wakeExclusionManager) hooks.wakeExclusionManager();
  }
}

}  // namespace velmoran::control
