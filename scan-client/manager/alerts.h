#pragma once
// The scan client's alerts, raised through the queued sender
// (foundation/alerts/alerts.h): those of the scan manager's reports
// (nvcip_startup.cpp), whose last argument is always kReportProductName, and
// the one the scanners of mail (the SMTP sink, the on-demand scanner) raise
// for an object they could not scan.
#include "foundation/alerts/alert_def.h"

namespace velmoran::scanclient {

// A scan server failed: its name, the error text (severity 2 while scanning).
inline constexpr Alert<3> kAlertScanServerError{200, 3};
// The scan server switched: the old and the new server.
inline constexpr Alert<3> kAlertScanServerSwitched{210, 2};
// No scan server is active.
inline constexpr Alert<1> kAlertNoScanServer{220, 3};
// A scan server was connected: its name.
inline constexpr Alert<2> kAlertScanServerConnected{230, 1};
// An object that could not be scanned or decoded, or a mail whose scan
// failed: 1 to 3 the mail's sender, recipients and subject, 4 the "unknown"
// text (1003) or the item's place, 5 object name, 6 size in decimal, 7 action
// words, 8 quarantine id, 9 reason.
inline constexpr Alert<9> kAlertObjectScanFailed{125, 3};
constexpr const char* kReportProductName = "Norvane SMTP Scanner";

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kScanClientAlerts[] = {
    kAlertScanServerError,
    kAlertScanServerSwitched,
    kAlertNoScanServer,
    kAlertScanServerConnected,
    kAlertObjectScanFailed,
};

}  // namespace velmoran::scanclient
