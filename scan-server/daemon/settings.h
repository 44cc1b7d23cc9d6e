#pragma once
// CSettings: the scan server's settings store. Every setting of the server's
// policy subtree (lib/scan/protocol/policy_oids.h) in the units the
// server works in (seconds, bytes), plus the engines table. One instance per
// process.
//
// The values live in one SettingsValues struct read through the settings
// tables (foundation/settings/setting_table.h): each update operation reads
// its variables into a copy of the current values without holding up any
// reader, then publishes the copy whole; the engines table is published the
// same way. Getters copy a value out of the current publication, so a reader
// never sees half of a read.
//
// Updates run one at a time (start-up, then the agent pump). Lock order: the
// update lock, then a publication's own lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>

#include "foundation/settings/proxy_settings.h"
#include "foundation/settings/scan_server_port.h"
#include "foundation/settings/setting_table.h"
#include "foundation/statistics/engine_dates.h"
#include "foundation/text/lang.h"
#include "scan-server/antispam/ctengine_settings.h"
#include "scan-server/daemon/policy.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/net/server_net.h"
#include "scan-server/net/thread_pool.h"
#include "scan-server/scan/scan_options.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

struct EngineEntry {
  int32_t id = 0;
  std::string name;
  int32_t priority = 0;
  int32_t status = 1;
  std::string customSettings;
  std::string excludedExtensions;
};

// The setting fields, in the store's units. Integers are 32-bit; switches
// count as on when non-zero unless noted. The fields that feed the scan
// options, and their defaults, are the scan layer's (ScanOptionSettings); the
// proxy group's are the shared proxy settings (the password in plain text,
// never dumped or traced); every default here is the one the settings fall
// back to when the policy cannot supply a value.
struct SettingsValues : ScanOptionSettings, velmoran::settings::ProxySettings {
  std::string workingDirectory;
  uint32_t workDirCleanInterval = 1800;      // s
  uint32_t workDirFreeSpaceLimit = kDefaultWorkDirFreeSpaceLimitMb;  // MB
  int32_t actionOnEngineMalfunction = kDefaultActionOnEngineMalfunction;
  int32_t detectOleInArchives = 1;
  int32_t detectExeInArchives = 1;
  uint32_t checkFilesInWhiteList = kDefaultCheckFilesInWhiteList;
  uint32_t maxSpamMailSize = kDefaultMaxSpamMailSize;  // bytes
  uint32_t spamScannerInstances = kDefaultSpamScannerInstances;
  uint32_t maxFilesBeforeSpamScannerReload = kDefaultMaxFilesBeforeSpamScannerReload;
  uint32_t csdkUseEngine = kDefaultCSDKUseEngine;
  std::string trustedNetworks;
  // The anti-spam engine's classification host pattern ("%d": cache number).
  std::string csdkServerAddress = kDefaultCSDKServerAddress;
  uint32_t csdkServerPort = kDefaultCSDKServerPort;
  std::string csdkUri = kDefaultCSDKUri;
  uint32_t csdkVodCacheSize = kDefaultCSDKCacheSize;
  uint32_t csdkClassCacheSize = kDefaultCSDKCacheSize;
  std::string csdkCacheDirectory;
  std::string csdkAdditionalParams;
  std::string csdkSpamClassMapping = kDefaultCSDKSpamClassMapping;
  uint32_t csdkActionOnFailure = kDefaultCSDKActionOnFailure;
  uint32_t csdkActionOnMediumVirusThreat = kDefaultCSDKActionOnMediumVirusThreat;
  uint32_t csdkSpamDetection = kDefaultCSDKSpamDetection;
  uint32_t maxConcurrentTransactions = 10;
  uint32_t poolSharePerPeer = kDefaultPoolSharePerPeer;  // percent of the pool, 0 no share; at the next start
  uint32_t maxRar3Handles = kDefaultMaxRar3Handles;
  uint32_t notifyWhenDbOlderThan = velmoran::stats::kDefaultDbAgeLimitDays;  // days
  uint32_t notifyWhenDbOld = 5;               // alert severity, 0 none
  std::string ipAddress = "0.0.0.0";
  int32_t portNumber = kDefaultScanServerPort;
  std::string acceptConnections;
  uint32_t maxConnections = 1000;
  uint32_t maxConnectionsPerHost = 100;
  uint32_t sendTimeout = kDefaultSendTimeoutSec;        // s
  uint32_t recvTimeout = kDefaultRecvTimeoutSec;        // s
  uint32_t keepAliveTimeout = kDefaultKeepAliveTimeoutSec;  // s
  uint32_t messageDeadline = kDefaultMessageDeadlineSec;    // s
  uint32_t transferDeadline = kDefaultTransferDeadlineSec;  // s
  uint32_t minTransferRate = kDefaultMinTransferRate;       // bytes/s, 0 no floor
  uint32_t localInteractionMode = scip::kLocalSharedMemory;
  std::string quarantineDirectory;
  uint32_t quarantineInterval = 0;            // days, 0 never
  bool quarantineMassWorms = false;           // any non-zero policy value is on
  std::string massWormKeywords = "@mm;@m;I-Worm.;Worm.;IRC-Worm.;MIRC-Worm.;IIS-Worm.";
  uint32_t quarantineSizeThreshold = 0;       // MB
  uint32_t virStatsPeriod = 604800;           // s
  uint32_t topXItems = 10;
  std::string language;  // empty until read (kDefaultLanguage)
  int32_t sendVirusAlerts = 0;
};

class CSettings {
 public:
  explicit CSettings(FPolicy* policy);
  ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  // Update operations (each re-reads its policy variables). A variable that
  // cannot be read is traced and takes its default, except that the
  // quarantine size threshold and the mass-mailer switch and keywords keep
  // their current values and the language stays as it is (false).
  void updateBasicSettings();
  // The engines table: true when it was read. Without a table, entries made
  // before stay; without those, the built-in engines stand with their
  // defaults (what engine loading uses).
  bool readSettingsForScanning();
  bool updateWorkingDirectory();
  void updateWorkDirCleanInterval();
  void updateWorkDirFreeSpaceLimit();
  bool updateIpAddress();
  bool updatePortNumber();
  bool updateQuarantineDirectory();
  void updateQuarantineInterval();
  void updateQuarantineSizeThreshold();
  void updateQuarantineMassWorms();
  bool updateVirStatsSettings();
  bool updateSendVirusAlerts();
  bool updateLanguage();

  // A copy of every field at once.
  SettingsValues snapshot() const;
  // Counts the stores: a reader that keeps a copy takes a new one when this
  // has moved since.
  uint64_t generation() const { return m_values.generation() + m_engines.generation(); }

  // Getters.
  std::string getWorkingDirectory() const;
  uint32_t getWorkDirCleanInterval() const;
  uint32_t getWorkDirFreeSpaceLimit() const;
  int32_t getActionOnEngineMalfunction() const;
  int32_t getScanInsideArchives() const;
  std::string getArchiveExtensions() const;
  int32_t getSuspectOverNestedArchives() const;
  int32_t getSuspectPasswordProtectedArchives() const;
  int32_t getMaxNestedArchiveLevels() const;
  uint32_t getAcceptableUnpackedSize() const;
  std::string getPwdArchiveAllowedExtensions() const;
  int32_t getScanEmailMessages() const;
  std::string getEmailExtensions() const;
  uint32_t getScanEmailHeaders() const;
  int32_t getSuspectMalformedEmails() const;
  int32_t getSuspectPartialEmails() const;
  int32_t getMaxNestedEmailLevels() const;
  uint32_t getCheckFilesInWhiteList() const;
  uint32_t getMaxSpamMailSize() const;
  uint32_t getSpamScannerInstances() const;
  uint32_t getMaxFilesBeforeSpamScannerReload() const;
  uint32_t getCSDKUseEngine() const;
  std::string getTrustedNetworks() const;
  std::string getCSDKServerAddress() const;
  uint32_t getCSDKServerPort() const;
  std::string getCSDKUri() const;
  uint32_t getCSDKVodCacheSize() const;
  uint32_t getCSDKClassCacheSize() const;
  // The Working Directory when the setting is empty.
  std::string getCSDKCacheDirectory() const;
  std::string getCSDKAdditionalParams() const;
  std::string getCSDKSpamClassMapping() const;
  uint32_t getCSDKActionOnFailure() const;
  uint32_t getCSDKActionOnMediumVirusThreat() const;
  uint32_t getCSDKSpamDetection() const;
  int32_t getUseProxyServer() const;
  std::string getProxyServerAddress() const;
  uint32_t getProxyServerPort() const;
  std::string getProxyAuthentication() const;
  std::string getProxyUserName() const;
  std::string getProxyUserDomain() const;
  std::string getProxyUserPassword() const;
  int32_t getMaxScanTimeout() const;
  uint32_t getMaxConcurrentTransactions() const;
  uint32_t getPoolSharePerPeer() const;
  uint32_t getMaxRar3Handles() const;
  uint32_t getNotifyWhenDbOlderThan() const;
  uint32_t getNotifyWhenDbOld() const;
  // The address in network byte order; all bits set when the text is not a
  // dotted IPv4 address.
  uint32_t getIpAddress() const;
  std::string getIpAddressText() const;
  uint16_t getPortNumber() const;
  std::string getAcceptConnections() const;
  uint32_t getMaxConnections() const;
  uint32_t getMaxConnectionsPerHost() const;
  uint32_t getSendTimeout() const;
  uint32_t getRecvTimeout() const;
  uint32_t getKeepAliveTimeout() const;
  uint16_t getLocalInteractionMode() const;
  std::string getQuarantineDirectory() const;
  std::string getMassWormKeywords() const;
  uint32_t getVirStatsPeriod() const;
  uint32_t getTopXItems() const;
  std::string getLanguage() const;

  // Read directly by their consumers (single 32-bit values).
  int32_t sendVirusAlerts() const;
  int32_t graywareScan() const;
  uint32_t quarantineSizeThreshold() const;
  uint32_t quarantineInterval() const;
  int32_t quarantineMassWorms() const;

  // Engine lookups; an id without an entry traces "Entry not found for %d".
  std::string getNameById(int32_t id) const;
  int32_t getEnginePriorityById(int32_t id) const;
  int32_t getEngineStatus(int32_t id) const;
  std::string getEngineCustomSettings(int32_t id) const;
  std::string getEngineExcludedExtensions(int32_t id) const;
  size_t engineCount() const;

  // Writes the settings dump to the trace and, when given, to the stream.
  void dump(std::ostream* out) const;

 private:
  using Values = SettingsValues;
  using Rows = std::span<const velmoran::settings::Row<Values>>;
  using EngineTable = std::map<int32_t, EngineEntry>;

  // Reads `rows` into a copy of the current values and publishes it. A row
  // that cannot be read is handed to `onError` and falls back to its default,
  // or with `keepOnFailure` keeps its current value. True when a value the
  // rows hold changed.
  bool update(Rows rows, uint32_t textBytes, const velmoran::settings::ReadErrorSink<Values>& onError,
              bool keepOnFailure = false);
  bool updateDirectory(bool quarantine);
  // Applies a change to a copy of the current values and publishes it.
  void store(const std::function<void(Values&)>& change);
  velmoran::settings::PolicySource source(uint32_t textBytes) const;
  // The engine's entry; null (traced) when it has none.
  std::shared_ptr<const EngineEntry> engine(int32_t id) const;

  FPolicy* m_policy;
  std::mutex m_writerLock;  // one update at a time
  velmoran::settings::Snapshot<Values> m_values;
  velmoran::settings::Snapshot<EngineTable> m_engines;
};

// The process-wide settings store (created at start-up).
extern CSettings* g_theSettings;

}  // namespace nvavsd
