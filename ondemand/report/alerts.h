#pragma once
// Alerts of the on-demand scan report: the completion alert of a task, raised
// when its report has been written (network mode only). No arguments; the
// record's first text field carries the report's file name. The severity
// given here is the one for a finished task without infections; the raise
// site chooses 5 (infections found), 2 (aborted) or 3 (failed).
#include "foundation/alerts/alert_def.h"

namespace velmoran::ods::alerts {

inline constexpr Alert<0> kManualScanReport{190, 1};     // scan started by the administrator
inline constexpr Alert<0> kInitialScanReport{191, 1};    // initial scan
inline constexpr Alert<0> kScheduledTaskReport{192, 1};  // scheduled task

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kOdsReportAlerts[] = {
    kManualScanReport,
    kInitialScanReport,
    kScheduledTaskReport,
};

}  // namespace velmoran::ods::alerts
