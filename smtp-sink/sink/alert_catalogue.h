#pragma once
// The catalogue of the SMTP sink module (libnvsmtphk.so): every alert it
// raises, its own and those of the libraries it links (policy errors of the
// agent provider, the scan client, the quarantine client), listed once, with
// ids unique within the module (checked at compile time).
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "quarantine-client/alerts.h"
#include "scan-client/manager/alerts.h"
#include "smtp-sink/scanner/alerts.h"
#include "smtp-sink/sink/alerts.h"

namespace velmoran::smtpsink::alerts {

inline constexpr AlertDef kCatalogue[] = {
    // smtp-sink/sink
    kStructuredException, kStartupFailed,
    // smtp-sink/scanner
    kObjectInfected, kProblematicMail, kObjectRemoved, kObjectFinding, kDisallowedContent,
    // foundation/agent (NvReportPolicyReadError, NvReportPolicyWriteError)
    service_alerts::kPolicyReadFailed, service_alerts::kPolicyWriteFailed,
    // smtp-sink/sink (OnPolicyChanged)
    service_alerts::kSettingsNotRead,
    // scan-client
    scanclient::kAlertScanServerError, scanclient::kAlertScanServerSwitched, scanclient::kAlertNoScanServer,
    scanclient::kAlertScanServerConnected, scanclient::kAlertObjectScanFailed,
    // quarantine-client
    kAlertQuarantineNotReached, kAlertMailQuarantineNotReached};
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the SMTP sink share an id");

}  // namespace velmoran::smtpsink::alerts
