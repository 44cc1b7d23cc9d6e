#pragma once
// The catalogue of the quarantine manager's program vlt: the blocks of its
// libraries, ids unique within the program (checked at compile time). The
// program's main includes it.
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "lib/quarantine/common/alerts.h"
#include "quarantine-manager/actionlog/alerts.h"
#include "quarantine-manager/manager/alerts.h"
#include "quarantine-manager/vlt/alerts.h"

namespace vlt::alerts {

inline constexpr auto kCatalogue = JoinAlertBlocks(kVltSharedAlerts, kQuarantineObjectAlerts, kActionLogAlerts,
                                                   kVltAlerts, service_alerts::kPolicyErrorAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of vlt share an id");

}  // namespace vlt::alerts
