#pragma once
// The control connections' alerts, besides the shared ones of
// lib/scan/protocol/alerts.h.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// A peer outside the allowed hosts (its address), a message id (decimal) or
// version (decimal) the server does not take.
inline constexpr Alert<1> kHostNotAllowed{1200, 2};
inline constexpr Alert<1> kInvalidMessageId{1201, 2};
inline constexpr Alert<1> kUnsupportedVersion{1202, 2};
// A response or a result could not be sent: the socket error text.
inline constexpr Alert<1> kResponseNotSent{1206, 3};
inline constexpr Alert<1> kResultNotSent{1207, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kNetAlerts[] = {
    kHostNotAllowed, kInvalidMessageId, kUnsupportedVersion, kResponseNotSent, kResultNotSent,
};

}  // namespace nvavsd::alerts
