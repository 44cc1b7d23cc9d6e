#pragma once
// The alerts of the action log, besides the shared ones of
// lib/quarantine/common/alerts.h.
#include "foundation/alerts/alert_def.h"
#include "lib/quarantine/common/alerts.h"

namespace vlt::alerts {

// An action-log line could not be written: the file name, the system's text
// of the error.
inline constexpr Alert<2> kActionLogWriteFailed{605, 3};
// The fifth and every later write failure in a row: the file name.
inline constexpr Alert<1> kActionLogGivingUp{460, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kActionLogAlerts[] = {
    kActionLogWriteFailed,
    kActionLogGivingUp,
};

}  // namespace vlt::alerts
