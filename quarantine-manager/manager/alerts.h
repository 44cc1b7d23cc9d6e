#pragma once
// The alerts of the quarantine object (quarantine_object.cpp), besides the
// shared ones of lib/quarantine/common/alerts.h.
#include "foundation/alerts/alert_def.h"
#include "lib/quarantine/common/alerts.h"

namespace vlt::alerts {

// The quarantine holds more megabytes than its threshold: its size and the
// free space, in whole megabytes. Raised at the severity the setting
// "notify when a quarantine threshold is reached" gives.
inline constexpr Alert<2> kSizeThresholdReached{376, 3};
// The quarantine holds more items than its threshold: the count. Severity
// as above.
inline constexpr Alert<1> kItemsThresholdReached{377, 3};
// The quarantine database cannot be reached: "SQL Server is unavailable or
// does not exist."
inline constexpr Alert<1> kDatabaseUnavailable{601, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kQuarantineObjectAlerts[] = {
    kSizeThresholdReached,
    kItemsThresholdReached,
    kDatabaseUnavailable,
};

}  // namespace vlt::alerts
