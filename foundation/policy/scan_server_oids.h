#pragma once
// The policy catalogue of the scan server's area (1.3.6.1.4.1.6047.18) as far
// as programs other than the scan server read it: the area's roots and the
// proxy group, which the scan server's updates and anti-spam engine and the
// quarantine manager's sample submission share, and what the console plug-in
// reads (the database age limit and the engines statistics table), and what
// the protection service's health report reads. The scan server's own
// variables are named in the scan server's catalogue. Every constant is a
// full OID; no other file spells one of these OIDs. The area itself is named
// by the language library, whose built-in texts are catalogued under it.
#include "standins/language/nvld.h"

namespace velmoran::oid {

// The scan server's area: its alerts, statistics and texts hang below it.
inline constexpr const auto& kScanServerArea = nvld::kScanServerCatalogue;
// Its settings subtree.
inline constexpr char kScanServerSettings[] = "1.3.6.1.4.1.6047.18.1";

// Notify when the newest engine database is older than this many days
// (integer; default velmoran::stats::kDefaultDbAgeLimitDays).
inline constexpr char kNotifyWhenDbOlderThan[] = "1.3.6.1.4.1.6047.18.1.27.51";
// The engines statistics table the server publishes (one row per built-in
// engine; foundation/statistics/engine_dates.h reads its dates).
inline constexpr char kEnginesStatistics[] = "1.3.6.1.4.1.6047.18.2.8";

// What the scan server publishes of its databases (the protection service's
// health report reads them): the last virus definition update (seconds since
// 1970) and the databases' version text, which begins with their date as
// YYYY?MM?DD; the spam definitions' version text and update time.
inline constexpr char kLastDatabaseUpdate[] = "1.3.6.1.4.1.6047.18.2.6.50";
inline constexpr char kDbUpdateVersion[] = "1.3.6.1.4.1.6047.18.2.6.53";
inline constexpr char kSpamDatabaseVersion[] = "1.3.6.1.4.1.6047.18.2.20.40";
inline constexpr char kSpamDatabaseUpdateTime[] = "1.3.6.1.4.1.6047.18.2.20.50";

// Outside the area: the update agent's switch for automatic updates (not 0:
// on).
inline constexpr char kAutomaticUpdates[] = "1.3.6.1.4.1.6047.42.1.11.1";

// The proxy group.
inline constexpr char kUseProxyServer[] = "1.3.6.1.4.1.6047.18.1.38.100";
inline constexpr char kProxyServerAddress[] = "1.3.6.1.4.1.6047.18.1.38.110";
inline constexpr char kProxyServerPort[] = "1.3.6.1.4.1.6047.18.1.38.120";
inline constexpr char kProxyAuthentication[] = "1.3.6.1.4.1.6047.18.1.38.130";
inline constexpr char kProxyUserName[] = "1.3.6.1.4.1.6047.18.1.38.140";
inline constexpr char kProxyUserDomain[] = "1.3.6.1.4.1.6047.18.1.38.150";
inline constexpr char kProxyUserPassword[] = "1.3.6.1.4.1.6047.18.1.38.160";

}  // namespace velmoran::oid
