#pragma once
// The scan server's (nvavsd) alerts that several of its libraries raise;
// each library's own are in its alerts.h, which includes this block, and the
// program's catalogue is scan-server/nvavsd/alert_catalogue.h. The daemon and
// the control connections raise them through noqueue::report_event, the
// engines through RaiseEngineAlert, the transactions through their host.
#include "foundation/alerts/alert_def.h"

namespace nvavsd::alerts {

// Life cycle of the server (its FileDescription) and of an engine module
// reloaded after a malfunction (its display name; unloading is raised at
// severity 2).
inline constexpr Alert<1> kStarted{30, 1};
inline constexpr Alert<1> kStopped{40, 1};
// The work directory's disk is at or below its free-space limit.
inline constexpr Alert<0> kWorkDirectoryLowSpace{250, 2};
// An engine module did not load or initialise: display name, module path,
// error text.
inline constexpr Alert<3> kEngineNotLoaded{150, 3};
// No engine can scan: "Virus scanning cannot be performed."
inline constexpr Alert<1> kNoVirusScanning{205, 4};
// An engine database is missing / unusable: the engine's message or name.
inline constexpr Alert<1> kDatabaseMissing{300, 3};
inline constexpr Alert<1> kDatabaseBad{301, 3};
// A work file could not be written: its name, the system error text.
inline constexpr Alert<2> kFileWriteFailed{560, 3};
// An exception was caught: where, and its text.
inline constexpr Alert<1> kException{600, 4};
// A file of the server's own could not be removed: its path, the error text.
inline constexpr Alert<2> kFileRemoveFailed{570, 3};
// A listening socket could not be made: the socket error text.
inline constexpr Alert<1> kSocketFailed{1205, 3};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kServerSharedAlerts[] = {
    kStarted,         kStopped,          kWorkDirectoryLowSpace, kEngineNotLoaded,
    kNoVirusScanning, kDatabaseMissing,  kDatabaseBad,           kFileWriteFailed,
    kException,       kFileRemoveFailed, kSocketFailed,
};

}  // namespace nvavsd::alerts
