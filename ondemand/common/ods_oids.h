#pragma once
// The on-demand scanner's own policy variables: its module registration and
// the statistics it publishes for a manual or initial scan (which the scan
// report reads). The task settings it reads (manual-scan variables,
// "Scheduled Operations", the private scheduled-tasks table, the initial-
// scanning flag) and the start and stop commands are in
// foundation/policy/product_oids.h.
namespace velmoran::oid {

// The module the on-demand scanner registers as with the agent.
inline constexpr char kOnDemandScannerModule[] = "1.3.6.1.4.1.6047.20.9876";

// Progress and results of the running manual or initial scan.
namespace ods_stats {
inline constexpr char kMailboxesTotal[] = "1.3.6.1.4.1.6047.20.2.31.40.10";
inline constexpr char kMailboxesDone[] = "1.3.6.1.4.1.6047.20.2.31.40.20";
inline constexpr char kPublicFoldersTotal[] = "1.3.6.1.4.1.6047.20.2.31.40.30";
inline constexpr char kPublicFoldersDone[] = "1.3.6.1.4.1.6047.20.2.31.40.40";
inline constexpr char kRemainingTime[] = "1.3.6.1.4.1.6047.20.2.31.40.50";  // 1/100 s
inline constexpr char kElapsedTime[] = "1.3.6.1.4.1.6047.20.2.31.40.60";    // 1/100 s
inline constexpr char kScanned[] = "1.3.6.1.4.1.6047.20.2.31.40.100";
inline constexpr char kInfected[] = "1.3.6.1.4.1.6047.20.2.31.40.110";
inline constexpr char kGrayware[] = "1.3.6.1.4.1.6047.20.2.31.40.115";
inline constexpr char kSuspicious[] = "1.3.6.1.4.1.6047.20.2.31.40.120";
inline constexpr char kStripped[] = "1.3.6.1.4.1.6047.20.2.31.40.130";
// Items that could not be scanned (published beside the counters so that a
// failed task shows why).
inline constexpr char kNotScanned[] = "1.3.6.1.4.1.6047.20.2.31.40.140";
inline constexpr char kLastInfectionName[] = "1.3.6.1.4.1.6047.20.2.31.40.150";
inline constexpr char kLastInfectionTime[] = "1.3.6.1.4.1.6047.20.2.31.40.151";
inline constexpr char kEndTime[] = "1.3.6.1.4.1.6047.20.2.31.40.200";
}  // namespace ods_stats

}  // namespace velmoran::oid
