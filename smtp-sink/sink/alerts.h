#pragma once
// The SMTP sink module's own alerts, raised through the queued sender
// (foundation/alerts/alerts.h). Its catalogue is alert_catalogue.h.
#include "foundation/alerts/alert_def.h"

namespace velmoran::smtpsink::alerts {

// A caught structured exception: "NVSMTPHK", the place when known, and the
// exception's description.
inline constexpr Alert<1> kStructuredException{600, 3};
// The module could not start: the number of failed attempts so far, in
// decimal. Raised once per failed attempt; the module tries again.
inline constexpr Alert<1> kStartupFailed{610, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kSinkAlerts[] = {
    kStructuredException,
    kStartupFailed,
};

}  // namespace velmoran::smtpsink::alerts
