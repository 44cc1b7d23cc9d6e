#pragma once
// The catalogue of the protection service (NVAVMSED) and of the hook layer
// service that reuses its parts: the blocks of the libraries they link (its
// own, the quarantine client), ids unique within the program (checked at
// compile time). The programs' mains include it.
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "quarantine-client/alerts.h"

namespace service_alerts {

inline constexpr auto kCatalogue = JoinAlertBlocks(kServiceAlerts, kQuarantineClientAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the protection service share an id");

}  // namespace service_alerts
