#pragma once
// The policy catalogue of the quarantine manager (VLT): the variables of the
// product's area (1.3.6.1.4.1.6047.20) that only the quarantine manager reads
// or writes, and its module OID. The variables it shares with the protection
// service are named in foundation/policy/product_oids.h, the proxy group in
// foundation/policy/scan_server_oids.h. Every constant is a full OID; no
// other file spells one of these OIDs.
#include "foundation/policy/product_oids.h"

namespace vlt::oid {

// The module the manager checks in at the agent as, and its alerts' source.
inline constexpr char kVltModule[] = "1.3.6.1.4.1.6047.20.1111";

// Settings shared with the protection service's settings export.
using velmoran::oid::kAutomaticSampleSubmission;
using velmoran::oid::kGlobalCleanupInterval;
using velmoran::oid::kGlobalRetentionPeriod;
using velmoran::oid::kHospitalServerAddress;
using velmoran::oid::kQuarantineCleanupExceptionsTable;
using velmoran::oid::kQuarantineLogRotateInterval;
using velmoran::oid::kSampleSubmissionConnectionTimeout;
using velmoran::oid::kSampleSubmissionMaxAttempts;
using velmoran::oid::kSampleSubmissionResendInterval;
using velmoran::oid::kSampleSubmissionSendTimeout;
using velmoran::oid::kSendTheseSamplesAutomatically;

// Status: the product's version and build (shared with the protection
// service's set-up), and a status text it keeps.
using velmoran::oid::kProductBuild;
using velmoran::oid::kProductVersion;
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
