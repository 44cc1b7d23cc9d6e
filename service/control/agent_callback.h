#pragma once
// The protection service's management-agent callback: the version answer,
// and the policy-change notification handed to the running program's parts
// (foundation/program/program_frame.h, DeliverToRunningProgram). The
// service's part that declares kServicePolicyTable (lib/service/common) takes
// its OIDs to ReactToPolicyChange, which turns them into what the service's
// threads act on (the change mask, the on-demand start and stop flags, alert
// 30 listing the changed settings, a statistics reset, and the wake-ups of
// the control thread, the scheduled-task thread and the exclusion manager).
//
// Threads: called on the agent's message pump, one message at a time; it
// only records bits and flags and sets events.
#include <functional>
#include <string>
#include <vector>

#include "standins/agent/nvma.h"

namespace velmoran::control {

// The answer to NVMAM_GET_VERSION (sent low byte first: 00 09).
inline constexpr uint16_t kServiceVersion = 0x0900;

// What the program gives the reaction.
struct AgentCallbackHooks {
  // Wakes the exclusion manager after the quarantine folder changed; may be
  // null.
  std::function<void()> wakeExclusionManager;
};

// Handles one agent message; NVMA_OK for every message.
NVMASTATUS ManagementAgentCallback(HNVMAMSG message);
// The changed OIDs of one notification, as the service's part is handed
// them.
void ReactToPolicyChange(const std::vector<std::string>& oids, const AgentCallbackHooks& hooks);

}  // namespace velmoran::control
