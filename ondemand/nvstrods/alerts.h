#pragma once
// The alerts the on-demand scanner raises (queue-less, at once).
#include "foundation/alerts/alert_def.h"

namespace velmoran::nvstrods::alerts {

// Start-up failed: FileDescription; the last system error's text.
inline constexpr Alert<2> kStartupFailed{15, 4};
// Console mode: all parts started / the scan thread stopped: FileDescription.
inline constexpr Alert<1> kConsoleStarted{10, 1};
inline constexpr Alert<1> kConsoleStopped{20, 1};
// A handed-over task was queued: its TaskName.
inline constexpr Alert<1> kTaskQueued{172, 1};

// A scan started: manual and initial without argument, scheduled with its
// TaskName.
inline constexpr Alert<0> kManualStarted{130, 1};
inline constexpr Alert<0> kInitialStarted{131, 1};
inline constexpr Alert<1> kScheduledStarted{132, 1};
// A scan ended: start time, end time, duration; scheduled: and TaskName.
// Raised with no argument (TaskName alone for a scheduled task) when the
// scan could not be started (RaiseNotStarted).
inline constexpr Alert<3> kManualFinished{140, 1};
inline constexpr Alert<3> kInitialFinished{141, 1};
inline constexpr Alert<4> kScheduledFinished{142, 1};
inline constexpr Alert<3> kManualAborted{150, 2};
inline constexpr Alert<3> kInitialAborted{151, 2};
inline constexpr Alert<4> kScheduledAborted{152, 2};
inline constexpr Alert<3> kManualFailed{160, 3};
inline constexpr Alert<3> kInitialFailed{161, 3};
inline constexpr Alert<4> kScheduledFailed{162, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kNvstrodsAlerts[] = {
    kStartupFailed,    kConsoleStarted, kConsoleStopped,  kTaskQueued,        kManualStarted, kInitialStarted,
    kScheduledStarted, kManualFinished, kInitialFinished, kScheduledFinished, kManualAborted, kInitialAborted,
    kScheduledAborted, kManualFailed,   kInitialFailed,   kScheduledFailed,
};

}  // namespace velmoran::nvstrods::alerts
