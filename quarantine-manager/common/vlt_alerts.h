#pragma once
// The quarantine manager's alerts: id, severity, arguments. Every alert the
// manager raises is named here and sent at once through the queue-less
// sender (foundation/alerts/noqueue; users link foundation_alerts_noqueue).
#include <cstdint>
#include <utility>

#include "foundation/alerts/noqueue/noqueue_alerts.h"

namespace vlt::alerts {

struct Alert {
  uint16_t id;
  uint32_t severity;
  uint32_t args;
};

// The quarantine directory, or the action log's directory, cannot be
// reached: the directory.
inline constexpr Alert kDirectoryNotReached{3, 3, 1};
// The quarantine holds more megabytes than its threshold: its size and the
// free space, in whole megabytes. Raised at the severity the setting
// "notify when a quarantine threshold is reached" gives.
inline constexpr Alert kSizeThresholdReached{376, 3, 2};
// The quarantine holds more items than its threshold: the count. Severity
// as above.
inline constexpr Alert kItemsThresholdReached{377, 3, 1};
// The quarantine database cannot be reached: "SQL Server is unavailable or
// does not exist."
inline constexpr Alert kDatabaseUnavailable{601, 3, 1};
// An action-log line could not be written: the file name, the system's text
// of the error.
inline constexpr Alert kActionLogWriteFailed{605, 3, 2};
// The fifth and every later write failure in a row: the file name.
inline constexpr Alert kActionLogGivingUp{460, 3, 1};

// Sends the alert with its arguments (at `severity` when given); whether the
// agent took it.
template <class... A>
bool Raise(const Alert& alert, A&&... args) {
  return noqueue::report_event(alert.severity, alert.id, alert.args, std::forward<A>(args)...);
}
template <class... A>
bool RaiseAt(uint32_t severity, const Alert& alert, A&&... args) {
  return noqueue::report_event(severity, alert.id, alert.args, std::forward<A>(args)...);
}

}  // namespace vlt::alerts
