#pragma once
// The quarantine client's alerts, raised through the queued sender
// (foundation/alerts/alerts.h) in every process that quarantines.
#include "foundation/alerts/alert_def.h"

// A commit the quarantine manager did not take: object id, size, what went
// wrong.
inline constexpr Alert<3> kAlertQuarantineNotReached{365, 2};
// A whole mail the quarantine manager did not take: sender, recipients,
// subject, what went wrong.
inline constexpr Alert<4> kAlertMailQuarantineNotReached{366, 2};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kQuarantineClientAlerts[] = {
    kAlertQuarantineNotReached,
    kAlertMailQuarantineNotReached,
};
