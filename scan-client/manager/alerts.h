#pragma once
// The scan client's alerts, raised through the queued sender
// (foundation/alerts/alerts.h) from the scan manager's reports
// (nvcip_startup.cpp); the last argument is always kReportProductName.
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
constexpr const char* kReportProductName = "Norvane SMTP Scanner";

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kScanClientAlerts[] = {
    kAlertScanServerError,
    kAlertScanServerSwitched,
    kAlertNoScanServer,
    kAlertScanServerConnected,
};

}  // namespace velmoran::scanclient
