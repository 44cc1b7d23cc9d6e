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
inline constexpr AlertDef kStarting{10, 1, 1};
inline constexpr AlertDef kStopping{20, 1, 1};
inline constexpr AlertDef kStarted{30, 1, 1};
inline constexpr AlertDef kStopped{40, 1, 1};
// Settings changed while running: the changed variables ("name (oid), ...").
inline constexpr AlertDef kSettingsChanged{50, 1, 1};
// The settings could not be read; the defaults apply (no arguments).
inline constexpr AlertDef kSettingsNotRead{70, 3, 0};
// A statistics reset request was carried out, or failed (no arguments).
inline constexpr AlertDef kStatisticsReset{80, 1, 0};
inline constexpr AlertDef kStatisticsResetFailed{90, 3, 0};
// The work directory's disk is at or below its free-space limit.
inline constexpr AlertDef kWorkDirectoryLowSpace{250, 2, 0};
// Server quarantine: stored (quarantine file, file name, size, reason,
// sender, recipients, protocol, client type, transaction id) or not (the
// error text first, then the same from the file name on); the quarantine
// reached its size threshold (free space of its volume in MB).
inline constexpr AlertDef kQuarantined{100, 1, 9};
inline constexpr AlertDef kNotQuarantined{110, 3, 9};
inline constexpr AlertDef kQuarantineFull{263, 3, 1};
// An engine module did not load or initialise: display name, module path,
// error text.
inline constexpr AlertDef kEngineNotLoaded{150, 3, 3};
// No engine can scan: "Virus scanning cannot be performed."
inline constexpr AlertDef kNoVirusScanning{205, 4, 1};
// The working directory does not exist: its path.
inline constexpr AlertDef kWorkDirectoryMissing{230, 4, 1};
// An engine database is missing / unusable: the engine's message or name.
inline constexpr AlertDef kDatabaseMissing{300, 3, 1};
inline constexpr AlertDef kDatabaseBad{301, 3, 1};
// A database update took files into use: their names, ", " between them.
inline constexpr AlertDef kDatabaseUpdated{307, 1, 1};
// The newest engine database is too old: its age in days. Raised at the
// severity the setting Notify When Databases Become Old gives.
inline constexpr AlertDef kDatabasesOld{340, 5, 1};
// Anti-spam classification: a step failed (content path, "Threat Detection
// Engine", error text); the classification service is connected (no
// arguments); it is not (the status or error description).
inline constexpr AlertDef kClassificationFailed{350, 3, 3};
inline constexpr AlertDef kClassifierUp{360, 1, 0};
inline constexpr AlertDef kClassifierDown{361, 3, 1};
// The agent's message pump could not start / failed: the agent's status text
// or what went wrong.
inline constexpr AlertDef kPumpNotStarted{500, 4, 1};
inline constexpr AlertDef kPumpFailed{510, 3, 1};
// The policy subscriptions failed: the policy error text.
inline constexpr AlertDef kPolicyCheckInFailed{530, 4, 1};
// The database update handler could not be reached (no arguments).
inline constexpr AlertDef kDbuhUnreachable{536, 3, 0};
// A work file could not be opened, read or written: its name, the system
// error text.
inline constexpr AlertDef kFileOpenFailed{540, 3, 2};
inline constexpr AlertDef kFileReadFailed{550, 3, 2};
inline constexpr AlertDef kFileWriteFailed{560, 3, 2};
// An exception was caught: where, and its text.
inline constexpr AlertDef kException{600, 4, 1};
// A file of the server's own could not be removed: its path, the error text.
inline constexpr AlertDef kFileRemoveFailed{570, 3, 2};
// The server listens: FileDescription, local address, port.
inline constexpr AlertDef kListening{1001, 1, 3};
// Control connections: a peer outside the allowed hosts (its address), a
// message id (decimal) or version (decimal) the server does not take.
inline constexpr AlertDef kHostNotAllowed{1200, 2, 1};
inline constexpr AlertDef kInvalidMessageId{1201, 2, 1};
inline constexpr AlertDef kUnsupportedVersion{1202, 2, 1};
// The port is taken: port, FileDescription.
inline constexpr AlertDef kPortInUse{1204, 4, 2};
// Socket failures: the socket error text. A listening socket could not be
// made; a response, result or content could not be sent; content did not
// arrive.
inline constexpr AlertDef kSocketFailed{1205, 3, 1};
inline constexpr AlertDef kResponseNotSent{1206, 3, 1};
inline constexpr AlertDef kResultNotSent{1207, 3, 1};
inline constexpr AlertDef kContentNotSent{1208, 3, 1};
inline constexpr AlertDef kContentNotReceived{1209, 3, 1};
// A transaction's verdict (with Virus Alerting on): transaction id, protocol,
// source, destination, object name, size, result text, client name. Infected
// or suspected, then cleaned.
inline constexpr AlertDef kVirusFound{2002, 5, 8};
inline constexpr AlertDef kVirusCleaned{2003, 5, 8};
// A transaction's scan failed: transaction id, protocol, source,
// destination, object name, size, client name, error text.
inline constexpr AlertDef kScanFailed{2004, 3, 8};

}  // namespace nvavsd::alerts
