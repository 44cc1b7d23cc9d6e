#pragma once
// The catalogue of the SMTP sink module (libnvsmtphk.so): the blocks of the
// libraries it links (its own, the message scanner, the agent provider's
// policy errors and policy change, the scan client, the quarantine client), ids unique within
// the module (checked at compile time).
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "quarantine-client/alerts.h"
#include "scan-client/manager/alerts.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/sink/alerts.h"

namespace velmoran::smtpsink::alerts {

inline constexpr auto kCatalogue =
    JoinAlertBlocks(kSinkAlerts, kSinkScannerAlerts, service_alerts::kPolicyErrorAlerts,
                    service_alerts::kPolicyChangeAlerts, scanclient::kScanClientAlerts, kQuarantineClientAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the SMTP sink share an id");

}  // namespace velmoran::smtpsink::alerts
