#pragma once
// The catalogue of the protection service (NVAVMSED): every alert it raises,
// its own and the quarantine client's, listed once, with ids unique within
// the program (checked at compile time). The program's main is to include
// it.
#include "foundation/alerts/alert_def.h"
#include "foundation/alerts/service_alerts.h"
#include "quarantine-client/alerts.h"

namespace service_alerts {

inline constexpr AlertDef kCatalogue[] = {
    // foundation/alerts/service_alerts.h
    kServiceStarting, kServiceStarted, kServiceStopping, kOnDemandNotStarted, kSettingsChanged, kVirusScanRegistryUpdated,
    kSettingsNotRead, kOnDemandCommandConflict, kPolicyReadFailed, kPolicyWriteFailed, kStructuredException,
    // quarantine-client
    kAlertQuarantineNotReached, kAlertMailQuarantineNotReached};
static_assert(FirstDuplicateAlertId(kCatalogue) < 0, "two alerts of the protection service share an id");

}  // namespace service_alerts
