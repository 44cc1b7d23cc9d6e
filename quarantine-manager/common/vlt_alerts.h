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
inline constexpr Alert<1> kDirectoryNotReached{3, 3};
// All components are up: the program's product name.
inline constexpr Alert<1> kStarted{10, 1};
// Start-up failed: the service's name, what failed (at most 1024
// characters).
inline constexpr Alert<2> kStartFailed{25, 3};
// A policy variable could not be read / written: the OID, the policy
// library's text of the error.
inline constexpr Alert<2> kPolicyReadFailed{80, 3};
inline constexpr Alert<2> kPolicyWriteFailed{90, 3};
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
// An action-log line could not be written: the file name, the system's text
// of the error.
inline constexpr Alert<2> kActionLogWriteFailed{605, 3};
// The fifth and every later write failure in a row: the file name.
inline constexpr Alert<1> kActionLogGivingUp{460, 3};

}  // namespace vlt::alerts
