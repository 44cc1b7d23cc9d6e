#pragma once
// The update handler's alerts; each carries the name of what is updated
// ("PXS modules").
#include "foundation/alerts/alert_def.h"

namespace nvpxs4dpg::alerts {

inline constexpr Alert<1> kInstallStarted{330, 1};
inline constexpr Alert<1> kInstallFinished{331, 1};
inline constexpr Alert<1> kInstallFailed{332, 1};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kUpdateHandlerAlerts[] = {
    kInstallStarted,
    kInstallFinished,
    kInstallFailed,
};

}  // namespace nvpxs4dpg::alerts
