#pragma once
// The transactions' alerts, besides the shared ones of
// lib/scan/protocol/alerts.h; raised through their host.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// A work file could not be opened or read: its name, the system error text.
inline constexpr Alert<2> kFileOpenFailed{540, 3};
inline constexpr Alert<2> kFileReadFailed{550, 3};
// Content could not be sent, or did not arrive: the socket error text.
inline constexpr Alert<1> kContentNotSent{1208, 3};
inline constexpr Alert<1> kContentNotReceived{1209, 3};
// A transaction's verdict (with Virus Alerting on): transaction id, protocol,
// source, destination, object name, size, result text, client name. Infected
// or suspected, then cleaned.
inline constexpr Alert<8> kVirusFound{2002, 5};
inline constexpr Alert<8> kVirusCleaned{2003, 5};
// A transaction's scan failed: transaction id, protocol, source,
// destination, object name, size, client name, error text.
inline constexpr Alert<8> kScanFailed{2004, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kTransactionsAlerts[] = {
    kFileOpenFailed, kFileReadFailed, kContentNotSent, kContentNotReceived, kVirusFound, kVirusCleaned, kScanFailed,
};

}  // namespace nvavsd::alerts
