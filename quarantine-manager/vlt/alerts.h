#pragma once
// The alerts of the program's own module (vlt_module.cpp).
#include "foundation/alerts/alert_def.h"

namespace vlt::alerts {

// All components are up: the program's product name.
inline constexpr Alert<1> kStarted{10, 1};
// Start-up failed: the service's name, what failed (at most 1024
// characters).
inline constexpr Alert<2> kStartFailed{25, 3};
// A policy variable that cannot be read or written raises the agent
// provider's kPolicyReadFailed / kPolicyWriteFailed
// (foundation/alerts/service_alerts.h): the OID, the policy library's text.

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kVltAlerts[] = {
    kStarted,
    kStartFailed,
};

}  // namespace vlt::alerts
