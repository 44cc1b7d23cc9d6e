#pragma once
// The alerts of the scan server (nvavsd): id, severity, arguments. Every
// layer of the server raises them by these names: the daemon and the control
// connections through noqueue::report_event, the engines through
// RaiseEngineAlert, the transactions through their host.
#include "foundation/alerts/alert_def.h"

namespace nvavsd::alerts {

// Life cycle of the server (its FileDescription) and of an engine module
// reloaded after a malfunction (its display name; unloading is raised at
// severity 2).
inline constexpr Alert<1> kStarting{10, 1};
inline constexpr Alert<1> kStopping{20, 1};
inline constexpr Alert<1> kStarted{30, 1};
inline constexpr Alert<1> kStopped{40, 1};
// Settings changed while running: the changed variables ("name (oid), ...").
inline constexpr Alert<1> kSettingsChanged{50, 1};
// The settings could not be read; the defaults apply (no arguments).
inline constexpr Alert<0> kSettingsNotRead{70, 3};
// A statistics reset request was carried out, or failed (no arguments).
inline constexpr Alert<0> kStatisticsReset{80, 1};
inline constexpr Alert<0> kStatisticsResetFailed{90, 3};
// The work directory's disk is at or below its free-space limit.
inline constexpr Alert<0> kWorkDirectoryLowSpace{250, 2};
// Server quarantine: stored (quarantine file, file name, size, reason,
// sender, recipients, protocol, client type, transaction id) or not (the
// error text first, then the same from the file name on); the quarantine
// reached its size threshold (free space of its volume in MB).
inline constexpr Alert<9> kQuarantined{100, 1};
inline constexpr Alert<9> kNotQuarantined{110, 3};
inline constexpr Alert<1> kQuarantineFull{263, 3};
// An engine module did not load or initialise: display name, module path,
// error text.
inline constexpr Alert<3> kEngineNotLoaded{150, 3};
// No engine can scan: "Virus scanning cannot be performed."
inline constexpr Alert<1> kNoVirusScanning{205, 4};
// The working directory does not exist: its path.
inline constexpr Alert<1> kWorkDirectoryMissing{230, 4};
// An engine database is missing / unusable: the engine's message or name.
inline constexpr Alert<1> kDatabaseMissing{300, 3};
inline constexpr Alert<1> kDatabaseBad{301, 3};
// A database update took files into use: their names, ", " between them.
inline constexpr Alert<1> kDatabaseUpdated{307, 1};
// The newest engine database is too old: its age in days. Raised at the
// severity the setting Notify When Databases Become Old gives.
inline constexpr Alert<1> kDatabasesOld{340, 5};
// Anti-spam classification: a step failed (content path, "Threat Detection
// Engine", error text); the classification service is connected (no
// arguments); it is not (the status or error description).
inline constexpr Alert<3> kClassificationFailed{350, 3};
inline constexpr Alert<0> kClassifierUp{360, 1};
inline constexpr Alert<1> kClassifierDown{361, 3};
// The agent's message pump could not start / failed: the agent's status text
// or what went wrong.
inline constexpr Alert<1> kPumpNotStarted{500, 4};
inline constexpr Alert<1> kPumpFailed{510, 3};
// The policy subscriptions failed: the policy error text.
inline constexpr Alert<1> kPolicyCheckInFailed{530, 4};
// The database update handler could not be reached (no arguments).
inline constexpr Alert<0> kDbuhUnreachable{536, 3};
// A work file could not be opened, read or written: its name, the system
// error text.
inline constexpr Alert<2> kFileOpenFailed{540, 3};
inline constexpr Alert<2> kFileReadFailed{550, 3};
inline constexpr Alert<2> kFileWriteFailed{560, 3};
// An exception was caught: where, and its text.
inline constexpr Alert<1> kException{600, 4};
// A file of the server's own could not be removed: its path, the error text.
inline constexpr Alert<2> kFileRemoveFailed{570, 3};
// The server listens: FileDescription, local address, port.
inline constexpr Alert<3> kListening{1001, 1};
// Control connections: a peer outside the allowed hosts (its address), a
// message id (decimal) or version (decimal) the server does not take.
inline constexpr Alert<1> kHostNotAllowed{1200, 2};
inline constexpr Alert<1> kInvalidMessageId{1201, 2};
inline constexpr Alert<1> kUnsupportedVersion{1202, 2};
// The port is taken: port, FileDescription.
inline constexpr Alert<2> kPortInUse{1204, 4};
// Socket failures: the socket error text. A listening socket could not be
// made; a response, result or content could not be sent; content did not
// arrive.
inline constexpr Alert<1> kSocketFailed{1205, 3};
inline constexpr Alert<1> kResponseNotSent{1206, 3};
inline constexpr Alert<1> kResultNotSent{1207, 3};
inline constexpr Alert<1> kContentNotSent{1208, 3};
inline constexpr Alert<1> kContentNotReceived{1209, 3};
// A transaction's verdict (with Virus Alerting on): transaction id, protocol,
// source, destination, object name, size, result text, client name. Infected
// or suspected, then cleaned.
inline constexpr Alert<8> kVirusFound{2002, 5};
inline constexpr Alert<8> kVirusCleaned{2003, 5};
// A transaction's scan failed: transaction id, protocol, source,
// destination, object name, size, client name, error text.
inline constexpr Alert<8> kScanFailed{2004, 3};

}  // namespace nvavsd::alerts
