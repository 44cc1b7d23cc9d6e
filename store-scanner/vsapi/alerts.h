#pragma once
// The real-time store scanner's own alerts, raised by the scan request
// (scan_request.cpp) and ReportInfection (replacement.cpp) with nine texts: sender, recipients, subject, location,
// object name, size in bytes, then the three texts each entry names.
#include "foundation/alerts/alert_def.h"

namespace velmoran::storescan::alerts {

// Suspicious or unsafe content: ... action text, quarantine id, detection name.
inline constexpr Alert<9> kSuspiciousObject{360, 3};
// An infected or cured object: ... detection name, action text, quarantine id.
inline constexpr Alert<9> kInfectedObject{100, 5};
// Grayware (dropped or passed through): the same order as kInfectedObject.
inline constexpr Alert<9> kGraywareObject{121, 5};
// An object the scan client could not scan, quarantined as a scan failure
// (ReportInfection), raises the scan client's kAlertObjectScanFailed: ... size
// text, action text, quarantine id, the scanner's detection text.
// The product text of the scan client's connection alerts.
constexpr const char* kReportProductName = "Norvane Velmoran Real-Time Scanner";

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kStoreScannerAlerts[] = {
    kSuspiciousObject,
    kInfectedObject,
    kGraywareObject,
};

}  // namespace velmoran::storescan::alerts
