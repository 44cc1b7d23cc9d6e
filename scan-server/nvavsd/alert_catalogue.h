#pragma once
// The catalogue of the scan server's program nvavsd: the blocks of its
// libraries, ids unique within the program (checked at compile time). The
// program's main includes it.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"
#include "scan-server/antispam/alerts.h"
#include "scan-server/cleaner/alerts.h"
#include "scan-server/daemon/alerts.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/net/alerts.h"
#include "scan-server/transactions/alerts.h"
#include "scan-server/updates/alerts.h"

namespace nvavsd::alerts {

inline constexpr auto kCatalogue = JoinAlertBlocks(kServerSharedAlerts, kNetAlerts, kEnginesAlerts, kAntispamAlerts,
                                                   kTransactionsAlerts, kDaemonAlerts, kCleanerAlerts, kUpdatesAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of nvavsd share an id");

}  // namespace nvavsd::alerts
