#pragma once
// The catalogue of the on-demand scanner nvstrods: the blocks of the
// libraries it links (its own, the report, the quarantine client, the scan
// client, the agent provider's policy errors and policy change), ids unique
// within the program (checked at compile time). The program's main includes
// it.
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "ondemand/nvstrods/alerts.h"
#include "ondemand/report/alerts.h"
#include "quarantine-client/alerts.h"
#include "scan-client/manager/alerts.h"

namespace velmoran::nvstrods::alerts {

inline constexpr auto kCatalogue = JoinAlertBlocks(
    kNvstrodsAlerts, ods::alerts::kOdsReportAlerts, kQuarantineClientAlerts, scanclient::kScanClientAlerts,
    service_alerts::kPolicyErrorAlerts, service_alerts::kPolicyChangeAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of nvstrods share an id");

}  // namespace velmoran::nvstrods::alerts
