#pragma once
// The quarantine manager's alerts that several of its libraries raise; each
// library's own are in its alerts.h, and the program's catalogue is
// quarantine-manager/vlt/alert_catalogue.h. The manager sends them at once
// through the queue-less sender (foundation/alerts/noqueue; users link
// foundation_alerts_noqueue): noqueue::report_event(alerts::kX, args...).
#include "foundation/alerts/alert_def.h"

namespace vlt::alerts {

// The quarantine directory, or the action log's directory, cannot be
// reached: the directory.
inline constexpr Alert<1> kDirectoryNotReached{3, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kVltSharedAlerts[] = {
    kDirectoryNotReached,
};

}  // namespace vlt::alerts
