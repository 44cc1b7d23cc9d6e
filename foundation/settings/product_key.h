#pragma once
// The registry key of the mail-server product: its installation directory
// and the few machine-wide values that are not policy.
namespace velmoran::settings {

inline constexpr char kProductKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran";

}  // namespace velmoran::settings
