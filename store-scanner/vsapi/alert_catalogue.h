#pragma once
// The catalogue of the real-time store scanner (libnvavsapi.so): every alert
// it raises, its own and those of the libraries it links, listed once, with
// ids unique within the module (checked at compile time).
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "scan-client/manager/alerts.h"
#include "store-scanner/vsapi/alerts.h"

namespace velmoran::storescan::alerts {

inline constexpr AlertDef kCatalogue[] = {
    // store-scanner/vsapi (HrScanAttachStream)
    kSuspiciousObject, kInfectedObject, kGraywareObject,
    // store-scanner/vsapi (ReportInfection)
    kScanFailureQuarantined,
    // foundation/agent (NvReportPolicyReadError, NvReportPolicyWriteError)
    service_alerts::kPolicyReadFailed, service_alerts::kPolicyWriteFailed,
    // store-scanner/vsapi (OnPolicyChanged)
    service_alerts::kSettingsNotRead,
    // scan-client (ReportConnectionEvent)
    scanclient::kAlertScanServerError, scanclient::kAlertScanServerSwitched, scanclient::kAlertNoScanServer,
    scanclient::kAlertScanServerConnected};
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the store scanner share an id");

}  // namespace velmoran::storescan::alerts
