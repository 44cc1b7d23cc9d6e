#pragma once
// The on-demand scanner's reaction to policy changes: the scan client's
// error actions, parameters and server pool brought up to date, and a
// running manual scan stopped on the console's stop command. Task settings
// need nothing here: each task reads them anew.
//
// The parts declare what they react to from their policy tables
// (foundation/program/policy_table.h): the scan client's part the scan
// client's rows (scan-client/manager/policy_reaction.h), the scan thread's
// part the console's two stop commands. The frame hands each
// part its share of a notification in list order, so the scan client's
// follow-up (error actions, parameters, server pool told whether the
// parameters changed too) comes before the stop.
//
// Threads: called on the agent's message pump; the reactions act through
// the scan client's and the scan driver's own synchronisation.
#include <functional>
#include <string>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/program/policy_table.h"
#include "scan-client/manager/policy_reaction.h"
#include "standins/agent/nvma.h"

namespace velmoran::nvstrods {

// The scan thread's table: the console's stop commands stop the scan.
inline constexpr uint32_t kStopScan = 1u << 0;
inline constexpr program::PolicyRow kStopCommandRows[] = {
    {oid::kOdsStopSignal, program::Reach::Oid, kStopScan},
    {oid::kOdsExStopSignal, program::Reach::Oid, kStopScan},
};

// The scan client's follow-up for its changed OIDs, once each in the fixed
// order.
void ApplyScanClientChange(const std::vector<std::string>& changed, scanclient::IScanClientFollowUp& steps);
// The stop command's trace and the stop.
void ApplyStopCommand(const std::function<void()>& stopScan);

// Reads the notification (message 0x24030007) and hands it to `parts`.
void OnPolicyChanged(HNVMAMSG message, program::PartList& parts);

}  // namespace velmoran::nvstrods
