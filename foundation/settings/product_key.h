#pragma once
// The registry keys of the products: the mail-server product's (its
// installation directory and the few machine-wide values that are not
// policy) and the scan server's.
namespace velmoran::settings {

inline constexpr char kProductKey[] = "SOFTWARE\\Quillet\\Norvane\\Velmoran";
// The scan server's product key: its installation directory and version.
inline constexpr char kScanServerProductKey[] = "SOFTWARE\\Quillet\\Norvane\\Talmire";

}  // namespace velmoran::settings
