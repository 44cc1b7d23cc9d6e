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

// Raised once per cause (when it first shows, again only after it ended):
// a quarantine copy of a mail could not be made, neither by the quarantine
// manager nor in its spool (the store and the work folder are full, or out
// of reach): such mail is deferred; it ends when a copy is made again.
inline constexpr Alert<0> kQuarantineStoreFull{621, 2};
// A quarantine commit was spooled (the quarantine manager did not take
// it): it ends when a commit reaches the manager again.
inline constexpr Alert<0> kCommitsSpooled{622, 2};
// Mail deferred: the number of mails deferred in a row (kDeferralsBeforeAlert,
// smtp_hook.h); it ends when a mail passes again.
inline constexpr Alert<1> kMailsDeferred{623, 2};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kSinkAlerts[] = {
    kStructuredException, kStartupFailed, kQuarantineStoreFull, kCommitsSpooled, kMailsDeferred,
};

}  // namespace velmoran::smtpsink::alerts
