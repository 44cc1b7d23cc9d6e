#pragma once
// The hook layer service's handling of a policy-change notification: it
// acts at once rather than leaving a change mask for a control thread. The
// notification goes to the running program's parts (foundation/program/
// program_frame.h); the service's part that declares kServicePolicyTable
// (lib/service/common) takes its OIDs to ReactToPolicyChange.
// Steps, in this order: settings re-read (alert 30 with the changed list,
// or alert 40 when the read fails), on-demand start and stop requests handed
// to the worker (with its command event), the exclusion manager woken (the
// quarantine folder changed), the store scanner's registry values rewritten
// (real-time or background general settings changed), the scheduled-task
// manager woken (its table changed). A change of the scheduled-scan table
// alone re-reads nothing.
//
// Threads: runs on the agent's message pump; the hooks object must outlive
// the call.
#include <functional>
#include <string>
#include <vector>

#include "lib/service/common/policy_change.h"
#include "standins/agent/nvma.h"

namespace velmoran::hooks {

// What the handler drives; a null function takes the service's own.
struct PolicyHooks {
  // g_theSettings->read (false without the settings object) and dump.
  std::function<bool()> readSettings;
  std::function<void(const std::string& list)> settingsChanged;  // alert 30
  std::function<void()> settingsNotRead;                         // alert 40
  std::function<void()> requestStart;
  std::function<void()> requestStop;
  std::function<void()> wakeExclusionManager;
  std::function<void()> updateStoreRegistry;
  std::function<void()> wakeScheduledTasks;
};

// The steps for a classified change.
void ApplyHookPolicyChange(const PolicyChange& change, const PolicyHooks& hooks);
// The changed OIDs of one notification, as the service's part is handed
// them: classified (lib/service/common, HandlePolicyChange) and applied.
void ReactToPolicyChange(const std::vector<std::string>& oids, const PolicyHooks& hooks = {});
// Hands the notification to the running program's parts.
void OnPolicyChanged(HNVMAMSG message);

}  // namespace velmoran::hooks
