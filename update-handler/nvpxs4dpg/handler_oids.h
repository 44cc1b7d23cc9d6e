#pragma once
// The policy OIDs the update handler uses: its module at the management
// agent and the scan server's hot-fix table, whose column 1 holds the
// identifiers of installed packages.
namespace nvpxs4dpg::oid {

inline constexpr char kModule[] = "1.3.6.1.4.1.6047.18.100.101.102";
inline constexpr char kHotFixStatisticsTable[] = "1.3.6.1.4.1.6047.18.2.9.10";

}  // namespace nvpxs4dpg::oid
