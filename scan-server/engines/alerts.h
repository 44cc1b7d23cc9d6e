#pragma once
// The engine layer's alerts, besides the shared ones of
// lib/scan/protocol/alerts.h; raised through RaiseEngineAlert.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// The newest engine database is too old: its age in days. Raised at the
// severity the setting Notify When Databases Become Old gives.
inline constexpr Alert<1> kDatabasesOld{340, 5};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kEnginesAlerts[] = {
    kDatabasesOld,
};

}  // namespace nvavsd::alerts
