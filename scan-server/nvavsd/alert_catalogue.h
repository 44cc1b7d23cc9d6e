#pragma once
// The catalogue of the scan server's program nvavsd: every alert it raises,
// listed once, with ids unique within the program (checked at compile time).
// The program's main includes it.
#include "foundation/alerts/alert_def.h"
#include "scan-server/antispam/alerts.h"
#include "scan-server/cleaner/alerts.h"
#include "scan-server/daemon/alerts.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/net/alerts.h"
#include "scan-server/protocol/alerts.h"
#include "scan-server/transactions/alerts.h"
#include "scan-server/updates/alerts.h"

namespace nvavsd::alerts {

inline constexpr AlertDef kCatalogue[] = {
    // scan-server/protocol (shared)
    kStarted, kStopped, kWorkDirectoryLowSpace, kEngineNotLoaded, kNoVirusScanning, kDatabaseMissing, kDatabaseBad,
    kFileWriteFailed, kException, kFileRemoveFailed, kSocketFailed,
    // scan-server/net
    kHostNotAllowed, kInvalidMessageId, kUnsupportedVersion, kResponseNotSent, kResultNotSent,
    // scan-server/engines
    kDatabasesOld,
    // scan-server/antispam
    kClassificationFailed, kClassifierUp, kClassifierDown,
    // scan-server/transactions
    kFileOpenFailed, kFileReadFailed, kContentNotSent, kContentNotReceived, kVirusFound, kVirusCleaned, kScanFailed,
    // scan-server/daemon
    kStarting, kStopping, kSettingsChanged, kSettingsNotRead, kStatisticsReset, kStatisticsResetFailed,
    kWorkDirectoryMissing, kPumpNotStarted, kPumpFailed, kPolicyCheckInFailed, kListening, kPortInUse,
    // scan-server/cleaner
    kQuarantined, kNotQuarantined, kQuarantineFull,
    // scan-server/updates
    kDatabaseUpdated, kDbuhUnreachable};
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of nvavsd share an id");

}  // namespace nvavsd::alerts
