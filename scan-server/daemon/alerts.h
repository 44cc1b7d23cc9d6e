#pragma once
// The daemon's alerts (start-up, listener, agent pump, settings), besides the
// shared ones of lib/scan/protocol/alerts.h.
#include "foundation/alerts/alert_def.h"
#include "lib/scan/protocol/alerts.h"

namespace nvavsd::alerts {

// Life cycle of the server: its FileDescription.
inline constexpr Alert<1> kStarting{10, 1};
inline constexpr Alert<1> kStopping{20, 1};
// Settings changed while running: the changed variables ("name (oid), ...").
inline constexpr Alert<1> kSettingsChanged{50, 1};
// The settings could not be read; the defaults apply (no arguments).
inline constexpr Alert<0> kSettingsNotRead{70, 3};
// A statistics reset request was carried out, or failed (no arguments).
inline constexpr Alert<0> kStatisticsReset{80, 1};
inline constexpr Alert<0> kStatisticsResetFailed{90, 3};
// The working directory does not exist: its path.
inline constexpr Alert<1> kWorkDirectoryMissing{230, 4};
// The agent's message pump could not start / failed: the agent's status text
// or what went wrong.
inline constexpr Alert<1> kPumpNotStarted{500, 4};
inline constexpr Alert<1> kPumpFailed{510, 3};
// The policy subscriptions failed: the policy error text.
inline constexpr Alert<1> kPolicyCheckInFailed{530, 4};
// The server listens: FileDescription, local address, port.
inline constexpr Alert<3> kListening{1001, 1};
// The port is taken: port, FileDescription.
inline constexpr Alert<2> kPortInUse{1204, 4};

// This library's block: every entry above, joined by the catalogue of each
// program that links it.
inline constexpr AlertDef kDaemonAlerts[] = {
    kStarting,
    kStopping,
    kSettingsChanged,
    kSettingsNotRead,
    kStatisticsReset,
    kStatisticsResetFailed,
    kWorkDirectoryMissing,
    kPumpNotStarted,
    kPumpFailed,
    kPolicyCheckInFailed,
    kListening,
    kPortInUse,
};

}  // namespace nvavsd::alerts
