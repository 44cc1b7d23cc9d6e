#pragma once
// The anti-spam classification's alerts, besides the shared ones of
// lib/scan/protocol/alerts.h; raised through RaiseEngineAlert.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// A step failed (content path, "Threat Detection Engine", error text); the
// classification service is connected (no arguments); it is not (the status
// or error description).
inline constexpr Alert<3> kClassificationFailed{350, 3};
inline constexpr Alert<0> kClassifierUp{360, 1};
inline constexpr Alert<1> kClassifierDown{361, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kAntispamAlerts[] = {
    kClassificationFailed,
    kClassifierUp,
    kClassifierDown,
};

}  // namespace nvavsd::alerts
