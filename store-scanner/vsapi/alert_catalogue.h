#pragma once
// The catalogue of the real-time store scanner (libnvavsapi.so): the blocks
// of the libraries it links (its own, the agent provider's policy errors, the
// scan client, the quarantine client), ids unique within the module (checked
// at compile time).
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "quarantine-client/alerts.h"
#include "scan-client/manager/alerts.h"
#include "store-scanner/vsapi/alerts.h"

namespace velmoran::storescan::alerts {

inline constexpr auto kCatalogue =
    JoinAlertBlocks(kStoreScannerAlerts, service_alerts::kPolicyErrorAlerts, service_alerts::kPolicyChangeAlerts,
                    scanclient::kScanClientAlerts, kQuarantineClientAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the store scanner share an id");

}  // namespace velmoran::storescan::alerts
