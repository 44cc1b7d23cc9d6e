#include "service/hooks/policy_changed.h"

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/program/program_frame.h"
#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "platform/kobj/kobj.h"
#include "service/control/control_thread.h"
#include "service/hooks/worker.h"
#include "service/housekeeping/exclusion_manager.h"
#include "service/scheduling/scheduled_tasks.h"

namespace velmoran::hooks {

namespace {

constexpr const char* kPolicyChangedModule = "";

void SetCommandEvent() {
  if (const HANDLE event = g_hODSCommandEvent.load()) plat::SetEvent(event);
}

// The hooks with the service's own functions where none is given.
PolicyHooks WithDefaults(PolicyHooks h) {
  if (!h.readSettings)
    h.readSettings = [] {
      if (g_theSettings == nullptr || !g_theSettings->read(false)) return false;
      g_theSettings->dump();
      return true;
    };
  if (!h.settingsChanged) h.settingsChanged = [](const std::string& list) {
      report_event(service_alerts::kSettingsChanged, list);
    };
  if (!h.settingsNotRead) h.settingsNotRead = [] { report_event(service_alerts::kSettingsNotRead); };
  if (!h.requestStart) h.requestStart = [] {
      control::RequestOnDemandStart();
      SetCommandEvent();
    };
  if (!h.requestStop) h.requestStop = [] {
      control::RequestOnDemandStop();
      SetCommandEvent();
    };
  if (!h.wakeExclusionManager) h.wakeExclusionManager = [] { ::WakeExclusionManager(); };
  if (!h.updateStoreRegistry) h.updateStoreRegistry = [] {
      if (g_theSettings != nullptr) g_theSettings->updateMSEregistry(false);
    };
  if (!h.wakeScheduledTasks) h.wakeScheduledTasks = [] { scheduling::WakeScheduledTasksManager(); };
  return h;
}

}  // namespace

void ApplyHookPolicyChange(const PolicyChange& change, const PolicyHooks& given) {
  const PolicyHooks hooks = WithDefaults(given);
  if (change.otherSettingsChanged) {
    NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "Setting were changed. Reading...\n");
    if (hooks.readSettings()) {
      NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "The settings list : %s\n", change.list.c_str());
      hooks.settingsChanged(change.list);
    } else {
      hooks.settingsNotRead();
    }
  }
  if (change.startCommand) {
    NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "Got command to start manual scanning\n");
    hooks.requestStart();
  }
  if (change.stopCommand) {
    NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "Got command to stop manual scanning\n");
    hooks.requestStop();
  }
  if (change.quarantineDirChanged) {
    NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "Try to update NVAV exclusion list\n");
    hooks.wakeExclusionManager();
  }
  if (change.bits & kChangeStorageGeneral) {
    NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "Trying to update AVSAPI registry\n");
    hooks.updateStoreRegistry();
  }
  if (change.scheduledTableChanged) {
    NVTRACE(kPolicyChangedModule, TRACE_INFO, 1, "Updating Scheduled Tasks...\n");
    hooks.wakeScheduledTasks();
  }
}

void ReactToPolicyChange(const std::vector<std::string>& oids, const PolicyHooks& hooks) {
  ApplyHookPolicyChange(HandlePolicyChange(oids), hooks);
}

void OnPolicyChanged(HNVMAMSG message) {
  NVTRACE(kPolicyChangedModule, TRACE_INFO, 3, "OnPolicyChanged()\n");
  program::DeliverToRunningProgram(message, {kPolicyChangedModule, 3, 3});
}

}  // namespace velmoran::hooks
