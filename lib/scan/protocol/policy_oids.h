#pragma once
// The policy catalogue of the scan server (nvavsd): every policy variable,
// table and subtree the server reads or writes, and the agent module it
// registers its databases with, as full OIDs. The area's roots and the proxy
// group, which other programs read too, are named in
// foundation/policy/scan_server_oids.h and brought in here by name. A
// subtree constant names the subtree's root; code that subscribes to or
// matches what lies below it appends ".*". No other file of the server
// spells an OID.
#include "foundation/policy/scan_server_oids.h"

namespace nvavsd::oid {

using velmoran::oid::kScanServerArea;
using velmoran::oid::kScanServerSettings;

// The server's registration with the agent: its module is the settings
// subtree's OID, and its alerts and language texts go under the area.
inline constexpr const auto& kServerModule = kScanServerSettings;
inline constexpr const auto& kAlertSource = kScanServerArea;
// The database update handler's module.
inline constexpr char kDatabaseUpdateHandler[] = "1.3.6.1.4.1.6047.18.6";

// Settings (below kScanServerSettings).
inline constexpr char kLanguage[] = "1.3.6.1.4.1.6047.18.1.2";  // read at start-up only
// Parts of the settings subtree whose changes the server does not follow.
inline constexpr char kUnfollowedSettings4[] = "1.3.6.1.4.1.6047.18.1.4";    // subtree
inline constexpr char kUnfollowedSettings10[] = "1.3.6.1.4.1.6047.18.1.10";  // subtree
inline constexpr char kUnfollowedSetting20[] = "1.3.6.1.4.1.6047.18.1.20";

// Network.
inline constexpr char kIpAddress[] = "1.3.6.1.4.1.6047.18.1.11.10";
inline constexpr char kPortNumber[] = "1.3.6.1.4.1.6047.18.1.11.20";
inline constexpr char kAcceptConnections[] = "1.3.6.1.4.1.6047.18.1.11.30";
inline constexpr char kMaxConnections[] = "1.3.6.1.4.1.6047.18.1.11.40";
inline constexpr char kMaxConnectionsPerHost[] = "1.3.6.1.4.1.6047.18.1.11.41";
inline constexpr char kSendTimeout[] = "1.3.6.1.4.1.6047.18.1.11.60";       // 1/100 s
inline constexpr char kRecvTimeout[] = "1.3.6.1.4.1.6047.18.1.11.70";       // 1/100 s
inline constexpr char kTransferDeadline[] = "1.3.6.1.4.1.6047.18.1.11.75";  // 1/100 s
inline constexpr char kMinTransferRate[] = "1.3.6.1.4.1.6047.18.1.11.76";   // bytes/s, 0 off
inline constexpr char kKeepAliveTimeout[] = "1.3.6.1.4.1.6047.18.1.11.80";  // 1/100 s
inline constexpr char kMessageDeadline[] = "1.3.6.1.4.1.6047.18.1.11.85";   // 1/100 s
inline constexpr char kLocalInteractionMode[] = "1.3.6.1.4.1.6047.18.1.11.100";

// Scanning: a change below this subtree refreshes the connected clients.
inline constexpr char kScanningSettings[] = "1.3.6.1.4.1.6047.18.1.25";
inline constexpr char kEnginesTable[] = "1.3.6.1.4.1.6047.18.1.25.10";
inline constexpr char kActionOnEngineMalfunction[] = "1.3.6.1.4.1.6047.18.1.25.15";
inline constexpr char kScanInsideArchives[] = "1.3.6.1.4.1.6047.18.1.25.20";
inline constexpr char kMaxNestedArchiveLevels[] = "1.3.6.1.4.1.6047.18.1.25.21";
inline constexpr char kSuspectOverNestedArchives[] = "1.3.6.1.4.1.6047.18.1.25.22";
inline constexpr char kSuspectPasswordProtectedArchives[] = "1.3.6.1.4.1.6047.18.1.25.25";
inline constexpr char kAcceptableUnpackedSize[] = "1.3.6.1.4.1.6047.18.1.25.27";  // KB
inline constexpr char kDetectOleInArchives[] = "1.3.6.1.4.1.6047.18.1.25.28";
inline constexpr char kDetectExeInArchives[] = "1.3.6.1.4.1.6047.18.1.25.29";
inline constexpr char kArchiveExtensions[] = "1.3.6.1.4.1.6047.18.1.25.30";
inline constexpr char kScanEmailMessages[] = "1.3.6.1.4.1.6047.18.1.25.31";
inline constexpr char kEmailExtensions[] = "1.3.6.1.4.1.6047.18.1.25.32";
inline constexpr char kScanEmailHeaders[] = "1.3.6.1.4.1.6047.18.1.25.34";
inline constexpr char kSuspectMalformedEmails[] = "1.3.6.1.4.1.6047.18.1.25.36";
inline constexpr char kSuspectPartialEmails[] = "1.3.6.1.4.1.6047.18.1.25.37";
inline constexpr char kMaxNestedEmailLevels[] = "1.3.6.1.4.1.6047.18.1.25.38";
inline constexpr char kPwdArchiveAllowedExtensions[] = "1.3.6.1.4.1.6047.18.1.25.39";
inline constexpr char kMaxScanTimeout[] = "1.3.6.1.4.1.6047.18.1.25.40";  // 1/100 s
inline constexpr char kCheckFilesInWhiteList[] = "1.3.6.1.4.1.6047.18.1.25.50";

// Virus statistics (the top-X list).
inline constexpr char kVirusStatisticsSettings[] = "1.3.6.1.4.1.6047.18.1.26";
inline constexpr char kVirStatsPeriod[] = "1.3.6.1.4.1.6047.18.1.26.10";  // 1/100 s
inline constexpr char kTopXItems[] = "1.3.6.1.4.1.6047.18.1.26.20";

// Engine databases and grayware.
inline constexpr char kNotifyWhenDbOld[] = "1.3.6.1.4.1.6047.18.1.27.50";        // alert type, 0 none
using velmoran::oid::kNotifyWhenDbOlderThan;  // days
inline constexpr char kGraywareScan[] = "1.3.6.1.4.1.6047.18.1.28.10";

// Server quarantine.
inline constexpr char kQuarantineDirectory[] = "1.3.6.1.4.1.6047.18.1.30.1";
inline constexpr char kQuarantineInterval[] = "1.3.6.1.4.1.6047.18.1.30.2";        // days
inline constexpr char kQuarantineSizeThreshold[] = "1.3.6.1.4.1.6047.18.1.30.10";  // MB
inline constexpr char kQuarantineMassWorms[] = "1.3.6.1.4.1.6047.18.1.30.20";
inline constexpr char kMassWormKeywords[] = "1.3.6.1.4.1.6047.18.1.30.21";

// Spam scanner.
inline constexpr char kMaxSpamMailSize[] = "1.3.6.1.4.1.6047.18.1.35.450";  // KB
inline constexpr char kSpamScannerInstances[] = "1.3.6.1.4.1.6047.18.1.35.500";
inline constexpr char kMaxFilesBeforeSpamScannerReload[] = "1.3.6.1.4.1.6047.18.1.35.550";

// Anti-spam classification engine.
inline constexpr char kAntiSpamSettings[] = "1.3.6.1.4.1.6047.18.1.37";
inline constexpr char kCSDKUseEngine[] = "1.3.6.1.4.1.6047.18.1.37.10";
inline constexpr char kCSDKServerAddress[] = "1.3.6.1.4.1.6047.18.1.37.110";
inline constexpr char kCSDKServerPort[] = "1.3.6.1.4.1.6047.18.1.37.120";
inline constexpr char kCSDKUri[] = "1.3.6.1.4.1.6047.18.1.37.130";
inline constexpr char kCSDKVodCacheSize[] = "1.3.6.1.4.1.6047.18.1.37.140";
inline constexpr char kCSDKClassCacheSize[] = "1.3.6.1.4.1.6047.18.1.37.150";
inline constexpr char kCSDKCacheDirectory[] = "1.3.6.1.4.1.6047.18.1.37.160";
inline constexpr char kCSDKAdditionalParams[] = "1.3.6.1.4.1.6047.18.1.37.170";
inline constexpr char kCSDKSpamDetection[] = "1.3.6.1.4.1.6047.18.1.37.175";
inline constexpr char kCSDKActionOnFailure[] = "1.3.6.1.4.1.6047.18.1.37.180";
inline constexpr char kCSDKActionOnMediumVirusThreat[] = "1.3.6.1.4.1.6047.18.1.37.185";
inline constexpr char kCSDKSpamClassMapping[] = "1.3.6.1.4.1.6047.18.1.37.300";
inline constexpr char kTrustedNetworks[] = "1.3.6.1.4.1.6047.18.1.37.600";

// The proxy group's subtree (its variables: foundation/policy/scan_server_oids.h).
inline constexpr char kProxySettings[] = "1.3.6.1.4.1.6047.18.1.38";

// Work directory, limits and virus alerting.
inline constexpr char kWorkDirectorySettings[] = "1.3.6.1.4.1.6047.18.1.40";
inline constexpr char kWorkingDirectory[] = "1.3.6.1.4.1.6047.18.1.40.1";
inline constexpr char kWorkDirCleanInterval[] = "1.3.6.1.4.1.6047.18.1.40.2";   // 1/100 s
inline constexpr char kWorkDirFreeSpaceLimit[] = "1.3.6.1.4.1.6047.18.1.40.3";  // MB
inline constexpr char kMaxConcurrentTransactions[] = "1.3.6.1.4.1.6047.18.1.40.50";
inline constexpr char kPoolSharePerPeer[] = "1.3.6.1.4.1.6047.18.1.40.51";  // percent, 0 off
inline constexpr char kMaxRar3Handles[] = "1.3.6.1.4.1.6047.18.1.40.60";
inline constexpr char kSendVirusAlerts[] = "1.3.6.1.4.1.6047.18.1.40.200";

// Statistics the server publishes (read by the management console).
inline constexpr char kServerVersion[] = "1.3.6.1.4.1.6047.18.2.6.1";
inline constexpr char kServerStatus[] = "1.3.6.1.4.1.6047.18.2.6.2";
inline constexpr char kStartTime[] = "1.3.6.1.4.1.6047.18.2.6.10";
inline constexpr char kLastReset[] = "1.3.6.1.4.1.6047.18.2.6.20";
inline constexpr char kScanEvents[] = "1.3.6.1.4.1.6047.18.2.6.40";
using velmoran::oid::kLastDatabaseUpdate;
using velmoran::oid::kDbUpdateVersion;
inline constexpr char kLastInfectionFound[] = "1.3.6.1.4.1.6047.18.2.6.60";
inline constexpr char kLastTimeInfectionFound[] = "1.3.6.1.4.1.6047.18.2.6.61";
// The engines statistics table (one row per built-in engine; the engines
// read their database dates from it).
using velmoran::oid::kEnginesStatistics;
inline constexpr char kSpamScannerVersion[] = "1.3.6.1.4.1.6047.18.2.20.10";
inline constexpr char kSpamScannerStatus[] = "1.3.6.1.4.1.6047.18.2.20.20";
inline constexpr char kSpamResetTime[] = "1.3.6.1.4.1.6047.18.2.20.30";
using velmoran::oid::kSpamDatabaseVersion;
using velmoran::oid::kSpamDatabaseUpdateTime;
inline constexpr char kMailsChecked[] = "1.3.6.1.4.1.6047.18.2.20.100";
inline constexpr char kSpamTable[] = "1.3.6.1.4.1.6047.18.2.20.150";
inline constexpr char kTopXTime[] = "1.3.6.1.4.1.6047.18.2.50.10";
inline constexpr char kTopXTable[] = "1.3.6.1.4.1.6047.18.2.50.20";

// Requests of the management console: the statistics reset (Start/Ack and
// ExtStart/ExtAck texts, and what to reset).
inline constexpr char kRequests[] = "1.3.6.1.4.1.6047.18.3";
inline constexpr char kResetStart[] = "1.3.6.1.4.1.6047.18.3.3.1.1";
inline constexpr char kResetAck[] = "1.3.6.1.4.1.6047.18.3.3.1.2";
inline constexpr char kResetExtStart[] = "1.3.6.1.4.1.6047.18.3.3.1.3";
inline constexpr char kResetExtAck[] = "1.3.6.1.4.1.6047.18.3.3.1.4";
inline constexpr char kResetWhat[] = "1.3.6.1.4.1.6047.18.3.3.2";
inline constexpr char kResetScanEvents[] = "1.3.6.1.4.1.6047.18.3.3.2.100";
inline constexpr char kResetEngines[] = "1.3.6.1.4.1.6047.18.3.3.2.150";  // -1 all, else an engine id
inline constexpr char kResetSpam[] = "1.3.6.1.4.1.6047.18.3.3.2.450";
inline constexpr char kResetVirus[] = "1.3.6.1.4.1.6047.18.3.3.2.500";

}  // namespace nvavsd::oid
