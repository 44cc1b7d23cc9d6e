#pragma once
// The catalogue of the quarantine manager's program vlt: every alert it
// raises, listed once, with ids unique within the program (checked at
// compile time). The program's main includes it.
#include "foundation/alerts/alert_def.h"
#include "quarantine-manager/actionlog/alerts.h"
#include "lib/quarantine/common/alerts.h"
#include "quarantine-manager/manager/alerts.h"
#include "quarantine-manager/vlt/alerts.h"

namespace vlt::alerts {

inline constexpr AlertDef kCatalogue[] = {
    // lib/quarantine/common (shared)
    kDirectoryNotReached,
    // quarantine-manager/manager
    kSizeThresholdReached, kItemsThresholdReached, kDatabaseUnavailable,
    // quarantine-manager/actionlog
    kActionLogWriteFailed, kActionLogGivingUp,
    // quarantine-manager/vlt
    kStarted, kStartFailed, kPolicyReadFailed, kPolicyWriteFailed};
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of vlt share an id");

}  // namespace vlt::alerts
