#pragma once
// The alerts of the protection service (NVAVMSED), raised by its own code and
// by the foundation code it links: id, severity, arguments.
#include "foundation/alerts/alert_def.h"

namespace service_alerts {

// "VSAPI registry updated with new settings."
inline constexpr AlertDef kVirusScanRegistryUpdated{31, 1, 1};
// A policy change could not be read (no arguments).
inline constexpr AlertDef kSettingsNotRead{40, 3, 0};
// A policy variable could not be read / written: "<OID> (<name>)", the
// policy error text.
inline constexpr AlertDef kPolicyReadFailed{80, 3, 2};
inline constexpr AlertDef kPolicyWriteFailed{90, 3, 2};
// A caught structured exception: "NVAVMSED" followed by its description.
inline constexpr AlertDef kStructuredException{600, 3, 1};

}  // namespace service_alerts
