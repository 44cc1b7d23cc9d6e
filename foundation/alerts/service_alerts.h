#pragma once
// The protection service's (NVAVMSED) own alerts, raised through the queued
// sender (foundation/alerts/alerts.h) by the foundation and lib/service/common.
// Its catalogue is service/process/alert_catalogue.h, which joins kServiceAlerts.
// Two blocks name entries that other programs raise too: the agent
// provider's policy-error reporters (foundation/agent) raise those of
// kPolicyErrorAlerts in every program that installs them, and the policy
// change handlers of lib/service/common, the SMTP sink and the store scanner
// raise kPolicyChangeAlerts.
#include "foundation/alerts/alert_def.h"

namespace service_alerts {

// The service's life, each with the product name of its version record:
// start-up reached the management agent, every component is up, the cleanup
// begins.
inline constexpr Alert<1> kServiceStarting{5, 1};
inline constexpr Alert<1> kServiceStarted{10, 1};
inline constexpr Alert<1> kServiceStopping{20, 1};
// The on-demand scanner was not started: "Norvane On-Demand Scanner", why.
inline constexpr Alert<2> kOnDemandNotStarted{15, 3};
// Settings changed: the changed OIDs, each with its name when known.
inline constexpr Alert<1> kSettingsChanged{30, 1};
// "VSAPI registry updated with new settings."
inline constexpr Alert<1> kVirusScanRegistryUpdated{31, 1};
// A policy change could not be read (no arguments).
inline constexpr Alert<0> kSettingsNotRead{40, 3};
// A policy variable could not be read / written: "<OID> (<name>)", the
// policy error text.
inline constexpr Alert<2> kPolicyReadFailed{80, 3};
inline constexpr Alert<2> kPolicyWriteFailed{90, 3};
// A start and a stop command of the on-demand scan came together.
inline constexpr Alert<0> kOnDemandCommandConflict{170, 2};
// A caught structured exception: "NVAVMSED" followed by its description.
inline constexpr Alert<1> kStructuredException{600, 3};

// The service's block: every entry above.
inline constexpr AlertDef kServiceAlerts[] = {
    kServiceStarting,   kServiceStarted,           kServiceStopping,     kOnDemandNotStarted,
    kSettingsChanged,   kVirusScanRegistryUpdated, kSettingsNotRead,     kPolicyReadFailed,
    kPolicyWriteFailed, kOnDemandCommandConflict,  kStructuredException,
};

// The agent provider's block: NvReportPolicyReadError, NvReportPolicyWriteError.
inline constexpr AlertDef kPolicyErrorAlerts[] = {kPolicyReadFailed, kPolicyWriteFailed};

// The policy change handlers' block: the settings could not be read again.
inline constexpr AlertDef kPolicyChangeAlerts[] = {kSettingsNotRead};

}  // namespace service_alerts
