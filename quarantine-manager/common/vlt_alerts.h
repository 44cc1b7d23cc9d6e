#pragma once
// The alerts of the quarantine manager (VLT): id, severity, arguments. Every
// alert the manager raises is named here and sent at once through the
// queue-less sender (foundation/alerts/noqueue; users link
// foundation_alerts_noqueue): noqueue::report_event(alerts::kX, args...).
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/noqueue/noqueue_alerts.h"

namespace vlt::alerts {

// The quarantine directory, or the action log's directory, cannot be
// reached: the directory.
inline constexpr AlertDef kDirectoryNotReached{3, 3, 1};
// All components are up: the program's product name.
inline constexpr AlertDef kStarted{10, 1, 1};
// Start-up failed: the service's name, what failed (at most 1024
// characters).
inline constexpr AlertDef kStartFailed{25, 3, 2};
// A policy variable could not be read / written: the OID, the policy
// library's text of the error.
inline constexpr AlertDef kPolicyReadFailed{80, 3, 2};
inline constexpr AlertDef kPolicyWriteFailed{90, 3, 2};
// The quarantine holds more megabytes than its threshold: its size and the
// free space, in whole megabytes. Raised at the severity the setting
// "notify when a quarantine threshold is reached" gives.
inline constexpr AlertDef kSizeThresholdReached{376, 3, 2};
// The quarantine holds more items than its threshold: the count. Severity
// as above.
inline constexpr AlertDef kItemsThresholdReached{377, 3, 1};
// The quarantine database cannot be reached: "SQL Server is unavailable or
// does not exist."
inline constexpr AlertDef kDatabaseUnavailable{601, 3, 1};
// An action-log line could not be written: the file name, the system's text
// of the error.
inline constexpr AlertDef kActionLogWriteFailed{605, 3, 2};
// The fifth and every later write failure in a row: the file name.
inline constexpr AlertDef kActionLogGivingUp{460, 3, 1};

}  // namespace vlt::alerts
