#pragma once
// The alerts of the program's own module (vlt_module.cpp).
#include "foundation/alerts/alert_def.h"

namespace vlt::alerts {

// All components are up: the program's product name.
inline constexpr Alert<1> kStarted{10, 1};
// Start-up failed: the service's name, what failed (at most 1024
// characters).
inline constexpr Alert<2> kStartFailed{25, 3};
// A policy variable could not be read / written: the OID, the policy
// library's text of the error.
inline constexpr Alert<2> kPolicyReadFailed{80, 3};
inline constexpr Alert<2> kPolicyWriteFailed{90, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kVltAlerts[] = {
    kStarted,
    kStartFailed,
    kPolicyReadFailed,
    kPolicyWriteFailed,
};

}  // namespace vlt::alerts
