#pragma once
// The catalogue of the on-demand scanner nvstrods: every alert it raises,
// listed once, ids unique within the program (checked at compile time).
// The program's main includes it.
#include "foundation/alerts/alert_def.h"
#include "ondemand/nvstrods/alerts.h"
#include "scan-client/manager/alerts.h"

namespace velmoran::nvstrods::alerts {

inline constexpr AlertDef kCatalogue[] = {
    kStartupFailed,    kConsoleStarted,    kConsoleStopped,  kTaskQueued,      kManualStarted,
    kInitialStarted,   kScheduledStarted,  kManualFinished,  kInitialFinished, kScheduledFinished,
    kManualAborted,    kInitialAborted,    kScheduledAborted, kManualFailed,   kInitialFailed,
    kScheduledFailed,
    // scan-client/manager
    scanclient::kAlertScanServerError, scanclient::kAlertScanServerSwitched, scanclient::kAlertNoScanServer,
    scanclient::kAlertScanServerConnected};
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of nvstrods share an id");

}  // namespace velmoran::nvstrods::alerts
