#pragma once
// The policy catalogue of the quarantine manager (VLT): the variables of the
// product's area (1.3.6.1.4.1.6047.20) that only the quarantine manager reads
// or writes, and its module OID. The variables it shares with the protection
// service are named in foundation/policy/product_oids.h, the proxy group in
// foundation/policy/scan_server_oids.h. Every constant is a full OID; no
// other file spells one of these OIDs.
namespace vlt::oid {

// The module the manager checks in at the agent as, and its alerts' source.
inline constexpr char kVltModule[] = "1.3.6.1.4.1.6047.20.1111";

// Settings: log rotation, retention and clean-up (1/100 s), the per-reason
// clean-up exceptions (a table) and automatic sample submission.
inline constexpr char kQuarantineLogRotateInterval[] = "1.3.6.1.4.1.6047.20.1.100.50.310";
inline constexpr char kGlobalRetentionPeriod[] = "1.3.6.1.4.1.6047.20.1.100.50.22";
inline constexpr char kGlobalCleanupInterval[] = "1.3.6.1.4.1.6047.20.1.100.50.23";
inline constexpr char kQuarantineCleanupExceptionsTable[] = "1.3.6.1.4.1.6047.20.1.100.50.25";
inline constexpr char kAutomaticSampleSubmission[] = "1.3.6.1.4.1.6047.20.1.100.60.10";
// One rule per line.
inline constexpr char kSendTheseSamplesAutomatically[] = "1.3.6.1.4.1.6047.20.1.100.60.20";
inline constexpr char kHospitalServerAddress[] = "1.3.6.1.4.1.6047.20.1.100.60.100";
inline constexpr char kSampleSubmissionMaxAttempts[] = "1.3.6.1.4.1.6047.20.1.100.60.120";
inline constexpr char kSampleSubmissionResendInterval[] = "1.3.6.1.4.1.6047.20.1.100.60.130";
inline constexpr char kSampleSubmissionConnectionTimeout[] = "1.3.6.1.4.1.6047.20.1.100.60.140";
inline constexpr char kSampleSubmissionSendTimeout[] = "1.3.6.1.4.1.6047.20.1.100.60.150";

// Status: the product's version and build, and a status text it keeps.
inline constexpr char kProductVersion[] = "1.3.6.1.4.1.6047.20.2.1";
inline constexpr char kProductBuild[] = "1.3.6.1.4.1.6047.20.2.7";
inline constexpr char kStatusText[] = "1.3.6.1.4.1.6047.20.2.9.1";

// Statistics: items, megabytes and the table by quarantine reason.
inline constexpr char kQuarantinedItems[] = "1.3.6.1.4.1.6047.20.2.40.10";
inline constexpr char kQuarantineSize[] = "1.3.6.1.4.1.6047.20.2.40.20";
inline constexpr char kQuarantineStatisticsByCategoryTable[] = "1.3.6.1.4.1.6047.20.2.40.30";

// Commands: a clean-up asked for by the management console (.1) or the web
// console (.3).
inline constexpr char kCleanupStart[] = "1.3.6.1.4.1.6047.20.3.40.1";
inline constexpr char kCleanupStartEx[] = "1.3.6.1.4.1.6047.20.3.40.3";

}  // namespace vlt::oid
