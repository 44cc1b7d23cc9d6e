#pragma once
// The catalogue of the update handler nvpxs4dpg: its block, ids unique
// within the program (checked at compile time). The program's main includes
// it.
#include "update-handler/nvpxs4dpg/alerts.h"

namespace nvpxs4dpg::alerts {

inline constexpr auto kCatalogue = JoinAlertBlocks(kUpdateHandlerAlerts);
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of nvpxs4dpg share an id");

}  // namespace nvpxs4dpg::alerts
