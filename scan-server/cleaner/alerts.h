#pragma once
// The cleaners' and the server quarantine's alerts, besides the shared ones
// of lib/scan/protocol/alerts.h.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// Server quarantine: stored (quarantine file, file name, size, reason,
// sender, recipients, protocol, client type, transaction id) or not (the
// error text first, then the same from the file name on); the quarantine
// reached its size threshold (free space of its volume in MB).
inline constexpr Alert<9> kQuarantined{100, 1};
inline constexpr Alert<9> kNotQuarantined{110, 3};
inline constexpr Alert<1> kQuarantineFull{263, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kCleanerAlerts[] = {
    kQuarantined,
    kNotQuarantined,
    kQuarantineFull,
};

}  // namespace nvavsd::alerts
