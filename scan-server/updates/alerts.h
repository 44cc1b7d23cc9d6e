#pragma once
// The engine database updates' alerts, besides the shared ones of
// lib/scan/protocol/alerts.h.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// A database update took files into use: their names, ", " between them.
inline constexpr Alert<1> kDatabaseUpdated{307, 1};
// The database update handler could not be reached (no arguments).
inline constexpr Alert<0> kDbuhUnreachable{536, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kUpdatesAlerts[] = {
    kDatabaseUpdated,
    kDbuhUnreachable,
};

}  // namespace nvavsd::alerts
