// Built-in English catalogues. They are written in the catalogue file format
// and parsed once on first use; a catalogue file of the same name and
// language replaces single entries.
#include <mutex>
#include <string>

#include "standins/language/catalogue.h"
#include "standins/language/nvld.h"

namespace nvld {

namespace {

// The protection service and the scanners of the mail-server product.
constexpr const char kMailProductEng[] = R"(# Texts loaded by number at start-up
1001	None
1002	Unknown
1003	N/A
1004	Unknown sender
1005	Unknown recipients
1006	Removed
1007	Detected
1008	Quarantined
1009	Message blocked
1010	Message body
1011	Disallowed attachment
1013	Scan failure
1014	Message
1015	Spam
1016	Too many nested messages
1017	Suspicious content
1018	Reported only
1110	Inbound
1111	Outbound
1112	Internal
1113	Real-time scan
1114	On-demand scan
1120	the on-demand scanning task is in progress
# On-demand scan report
2001	Velmoran
2002	Mail Server Protection
2003	On-Demand Scan Report
2004	Settings
2006	On
2007	Off
2008	Mailboxes
2028	Public Folders
2037	Start Time
2038	End Time
2039	Duration
2047	Detected Items
2049	https://www.velmoran.example/threats/
2052	Velmoran Mail Server Protection
2055	https://www.velmoran.example/
2056	www.velmoran.example
2057	This report was written by the on-demand scanner. 
2058	Times are the server's local time. 
2059	Names of items are shown as the store gave them.
2061	Finished
2062	Aborted
2063	Failed
2064	Task: 
2065	Velmoran
# Display names of policy variables (a look-up takes the first key that
# begins with the OID: a short key stands before the longer ones it begins)
oid:2.3	LastStatisticsReset
oid:2.31.40.10	Mailboxes to Scan
oid:2.31.40.20	Mailboxes Scanned
oid:2.31.40.30	Public Folders to Scan
oid:2.31.40.40	Public Folders Scanned
oid:2.31.40.100	Scanned Messages
oid:2.31.40.110	Infected Messages
oid:2.31.40.115	Grayware Messages
oid:2.31.40.120	Suspicious Messages
oid:2.31.40.130	Removed Objects
oid:1.100.10.10	NotificationSenderAddress
oid:1.100.20.10	InternalDomains
oid:1.100.20.20	IntranetHosts
oid:1.100.40.10	FileListsTable
oid:1.100.40.20	MessageTemplatesTable
oid:1.100.50.20	QuarantineStoragePath
oid:1.100.50.22	GlobalRetentionPeriod
oid:1.100.50.23	GlobalCleanupInterval
oid:1.100.50.25	QuarantineCleanupExceptionsTable
oid:1.100.50.40	QuarantineSubdirFilesMaximumNumber
oid:1.100.50.50	QuarantineSizeThreshold
oid:1.100.50.51	QuarantinedItemsThreshold
oid:1.100.50.55	NotifyWhenQuarantineThresholdIsReached
oid:1.100.50.120	ReturnedQuarantineMessageTemplate
oid:1.100.50.200	AutomaticallyProcessUnsafeMessages
oid:1.100.50.210	MaxAttemptsProcessUnsafeMessages
oid:1.100.50.215	FinalActionOnUnsafeMessages
oid:1.100.50.300	QuarantineLogDirectory
oid:1.100.50.320	NumRotatedQuarantineLogs
oid:1.100.60.10	AutomaticSampleSubmission
oid:1.100.60.20	SendTheseSamplesAutomatically
oid:1.100.60.100	HospitalServerAddress
oid:1.100.60.120	SampleSubmissionMaxAttempts
oid:1.100.60.130	SampleSubmissionResendInterval
oid:1.100.60.140	SampleSubmissionConnectionTimeout
oid:1.100.60.150	SampleSubmissionSendTimeout
oid:1.100.70.10	TalmireAddress
oid:1.100.70.20	TalmirePort
oid:1.100.70.30	SCIPLocalInteractionMode
oid:1.100.70.40	SCIPMaxSizeInMemoryData
oid:1.100.70.50	SCIPRestoreConnectionInterval
oid:1.100.70.60	SCIPConnectionTimeout
oid:1.100.70.70	SCIPWorkingDirectory
oid:1.100.100.10	NewFolderPollingInterval
oid:1.300.10.1.40	RealtimeScanAgeLimit
oid:1.300.10.1.100	RealtimeScanTimeout
oid:1.300.10.20.10	RealtimeVirusScanMailboxes
oid:1.300.10.20.20	RealtimeVirusScanIncludedMailboxesTable
oid:1.300.10.20.30	RealtimeVirusScanExcludedMailboxesTable
oid:1.300.10.20.40	RealtimeVirusScanPublicFolders
oid:1.300.10.20.50	RealtimeVirusScanIncludedFoldersTable
oid:1.300.10.20.60	RealtimeVirusScanExcludedFoldersTable
oid:1.300.10.20.70	RealtimeVirusScanMessageBody
oid:1.300.10.20.80	RealtimeVirusScanAttachmentsList
oid:1.300.10.20.90	RealtimeVirusScanExcludedAttachmentsList
oid:1.300.10.20.300	RealtimeVirusScanDisinfection
oid:1.300.10.20.320	RealtimeVirusScanQuarantineInfected
oid:1.300.10.20.330	RealtimeVirusScanQuarantineExcludedList
oid:1.300.10.20.340	RealtimeVirusScanReplacementTextTemplate
oid:1.300.10.30.10	RealtimeVirusScanInsideArchive
oid:1.300.10.30.20	RealtimeVirusScanInsideArchiveList
oid:1.300.10.30.30	RealtimeVirusScanInsideArchiveExcludedList
oid:1.300.10.30.40	RealtimeMaxArchiveNestedLevel
oid:1.300.10.30.50	RealtimeActionOnArchivesExceededNestLevels
oid:1.300.10.30.60	RealtimeActionOnPwdProtectedArchives
oid:1.300.10.30.150	RealtimeQuarantineDroppedArchives
oid:1.300.10.50.10	RealtimeGraywareScan
oid:1.300.10.50.100	RealtimeActionOnGrayware
oid:1.300.10.50.110	RealtimeGraywareExclusionList
oid:1.300.10.50.120	RealtimeQuarantineGrayware
oid:1.300.10.50.130	RealtimeGraywareQuarantineExcludedList
oid:1.300.10.50.200	RealtimeGraywareScanReplacementTextTemplate
oid:1.300.10.90.10	RealtimeUseFileTypeRecognition
oid:1.300.20.1.2	BackgroundScan
oid:1.300.20.1.3	BackgroundScanAttachmentMessagesOnly
oid:1.300.20.1.30	BackgroundScanOnlyUnscanned
oid:1.300.20.1.40	BackgroundScanAgeLimit
oid:1.300.20.20.10	BackgroundVirusScanMailboxes
oid:1.300.20.20.20	BackgroundVirusScanIncludedMailboxesTable
oid:1.300.20.20.30	BackgroundVirusScanExcludedMailboxesTable
oid:1.300.20.20.40	BackgroundVirusScanPublicFolders
oid:1.300.20.20.50	BackgroundVirusScanIncludedFoldersTable
oid:1.300.20.20.60	BackgroundVirusScanExcludedFoldersTable
oid:1.300.20.20.70	BackgroundVirusScanMessageBody
oid:1.300.20.20.80	BackgroundVirusScanAttachmentsList
oid:1.300.20.20.90	BackgroundVirusScanExcludedAttachmentsList
oid:1.300.20.20.100	BackgroundVirusScanHeuristic
oid:1.300.20.20.300	BackgroundVirusScanDisinfection
oid:1.300.20.20.320	BackgroundVirusScanQuarantineInfected
oid:1.300.20.20.330	BackgroundVirusScanQuarantineExcludedList
oid:1.300.20.20.340	BackgroundVirusScanReplacementTextTemplate
oid:1.300.20.30.10	BackgroundVirusScanInsideArchive
oid:1.300.20.30.20	BackgroundVirusScanInsideArchiveList
oid:1.300.20.30.30	BackgroundVirusScanInsideArchiveExcludedList
oid:1.300.20.30.40	BackgroundMaxArchiveNestedLevel
oid:1.300.20.30.50	BackgroundActionOnArchivesExceededNestLevels
oid:1.300.20.30.60	BackgroundActionOnPwdProtectedArchives
oid:1.300.20.30.150	BackgroundQuarantineDroppedArchives
oid:1.300.20.90.10	BackgroundUseFileTypeRecognition
oid:1.300.30.100.50	ManualScanAdminUserCredentials
oid:3.10.1.1	OdsStartSignal
oid:3.10.1.3	OdsExStartSignal
)";

// The scan server.
constexpr const char kScanServerEng[] = R"(# Display names of policy variables
oid:1.11.10	IP address
oid:1.11.20	Port number
oid:1.11.30	Accept Connections from
oid:1.11.40	Max Connections
oid:1.11.41	Max Connections Per Host
oid:1.11.60	Send Content Timeout
oid:1.11.70	Receive Content Timeout
oid:1.11.80	Keep Alive Timeout
oid:1.11.100	Local Interaction Mode
oid:1.25.15	Action on Engine Malfunction
oid:1.25.20	Scan Files Inside Archives
oid:1.25.21	Max Levels in Nested Archives
oid:1.25.27	Acceptable Unpacked Size
oid:1.25.29	Detect executable files inside archives
oid:1.25.30	Extensions to Scan Inside Archives
oid:1.25.31	Scan Email Messages
oid:1.25.32	Extensions to Scan in Email Messages
oid:1.25.34	Scan Email Message Headers
oid:1.25.36	Suspect Malformed Email Messages
oid:1.25.37	Suspect Partial Email Messages
oid:1.25.38	Max Levels in Nested Messages
oid:1.25.40	Max Scan Timeout
oid:1.25.50	CheckFilesInWhiteList
oid:1.26.10	Virus Statistics Time Period
oid:1.26.20	Items to Show in TopX Virus Statistics
oid:1.27.50	Notify When Databases Become Old
oid:1.27.51	Notify When Databases Older Than
oid:1.28.10	GraywareScan
oid:1.30.1	Quarantine Directory
oid:1.30.2	Delete Quarantined Files Older Than
oid:1.30.10	Quarantine Size Threshold
oid:1.35.450	Max Mailsize for Spam Scanner
oid:1.35.500	Number of Spam Scanner Instances
oid:1.35.550	Max Files to Scan Before Spam Scanner Reload
oid:1.37.10	CSDKUseEngine
oid:1.37.110	CSDKServerAddress
oid:1.37.120	CSDKServerPort
oid:1.37.130	CSDKUri
oid:1.37.140	CSDKVodCacheSize
oid:1.37.150	CSDKClassCacheSize
oid:1.37.160	CSDKCacheDirectory
oid:1.37.170	CSDKAdditionalParams
oid:1.37.175	CSDKSpamDetection
oid:1.37.180	CSDKActionOnFailure
oid:1.37.185	CSDKActionOnMediumVirusThreat
oid:1.37.300	CSDKSpamClassMapping
oid:1.37.600	TrustedNetworks
oid:1.38.100	UseProxyServer
oid:1.38.110	ProxyServerAddress
oid:1.38.120	ProxyServerPort
oid:1.38.130	ProxyAuthentication
oid:1.38.140	ProxyUserName
oid:1.38.150	ProxyUserDomain
oid:1.40.1	Working Directory
oid:1.40.2	Workdir Clean Interval
oid:1.40.3	Workdir Free Space Limit
oid:1.40.50	Max Number of Concurrent Transactions
oid:1.40.60	Max number of RAR3 handles
oid:1.40.200	Virus Alerting
)";

struct Builtin {
  const char* name;
  const char* text;
  Catalogue catalogue;
};

Builtin g_builtins[] = {
    {kMailProductCatalogue, kMailProductEng, {}},
    {kScanServerCatalogue, kScanServerEng, {}},
};

std::once_flag g_parsed;

}  // namespace

const Catalogue* BuiltinCatalogue(std::string_view name, std::string_view language) {
  if (language != "eng") return nullptr;
  std::call_once(g_parsed, [] {
    for (auto& b : g_builtins) ParseCatalogue(b.text, b.catalogue);
  });
  for (const auto& b : g_builtins) {
    if (name == b.name) return &b.catalogue;
  }
  return nullptr;
}

}  // namespace nvld
