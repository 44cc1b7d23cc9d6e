#pragma once
// CSettings of the quarantine manager: the quarantine storage and log
// folders, thresholds, retention and clean-up periods (globally and per
// quarantine reason), the handling of unsafe items, automatic sample
// submission with its proxy, and the product version text, read from policy
// with a default for every value that cannot be read or that nobody has set
// yet. Only a failed read reaches the read-error callback: a variable or
// table that does not exist yet is no failure.
//
// The variables are named in lib/quarantine/common/vlt_oids.h (the
// manager's own), foundation/policy/product_oids.h (the quarantine group it
// shares with the protection service) and foundation/policy/scan_server_oids.h
// (the proxy group). They are read through the settings tables
// (foundation/settings/setting_table.h): the quarantine group and the proxy
// group through their shared tables (quarantine_settings.h, proxy_settings.h,
// which also decodes a "0x" cipher-text proxy password), the manager's own
// variables through its table into CSettingsValues. The initialisers of
// CSettingsValues are the values before the first read; the defaults of a
// read are the shared groups' and, for the manager's own variables, those
// settings.cpp gives its table. The clean-up exceptions table is read by
// code of its own.
//
// One object per process (g_settings), made without an agent session; the
// agent connection hands it the session and calls readSettings at session
// start and after a policy change. Values are published as a
// Snapshot<CSettingsValues>: readSettings (under the object's lock) builds a
// new one and publishes it whole, so accessors on other threads always see
// one whole read and never hold a pointer into replaced values; every
// accessor returns a copy.
//
// Periods marked 1/100 s are in hundredths of a second. Texts are UTF-8;
// relative folders lie below the executable's folder (ResolveQuarantineFolder).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "foundation/settings/proxy_settings.h"
#include "foundation/settings/quarantine_settings.h"
#include "foundation/settings/setting_table.h"
#include "foundation/sync/sync.h"
#include "lib/quarantine/interface/quarantine_manager.h"

namespace vlt {

// Quarantine reason codes, in the order of the clean-up exception records.
constexpr std::array<uint32_t, 8> kCleanupExceptionReasons = {Infected,   Disallowed,  Grayware, BannedContent,
                                                              Suspicious, ScanFailure, Spam,     Unsafe};

// One reason's clean-up exception: its own retention and clean-up interval.
struct CleanUpException {
  bool bEnabled = false;
  uint32_t uRetentionPeriod = 0;  // 1/100 s
  uint32_t uCleanUpInterval = 0;  // 1/100 s
  bool operator==(const CleanUpException&) const = default;
};

// The values of one read (an immutable snapshot once published). The
// manager's own variables that the settings export writes too are the
// base's (quarantine_settings.h).
struct CSettingsValues : velmoran::settings::QuarantineManagerSettings {
  // Whether these values came from a read of policy; before the first
  // successful read they are the built-in ones (a retention of 0 among them).
  bool m_read = false;
  std::string m_quarantineDir;
  std::string m_quarantineLogDirectory;
  std::string m_statusText;      // kept, no consumer
  std::string m_productVersion;  // the version, " build " and the build
  std::string m_productBuild;
  int32_t m_numRotatedQuarantineLogs = 0;
  int32_t m_quarantineSubdirFilesMaximumNumber = 0;
  int32_t m_quarantineSizeThreshold = 0;
  int32_t m_quarantinedItemsThreshold = 0;
  int32_t m_notifyWhenQuarantineThresholdIsReached = 0;
  std::array<CleanUpException, 8> m_cleanUpExceptions{};  // kCleanupExceptionReasons order
  int32_t m_automaticallyProcessUnsafeMessages = 0;       // minutes
  int32_t m_maxAttemptsProcessUnsafeMessages = 0;
  int32_t m_finalActionOnUnsafeMessages = 0;
  bool settingsUseProxyServer = false;
  std::string settingsProxyServerAddress;
  int32_t settingsProxyServerPort = velmoran::settings::kDefaultProxyServerPort;
  std::string settingsProxyAuthentication;
  std::string settingsProxyUserName;
  std::string settingsProxyUserDomain;
  std::string settingsProxyUserPassword;
  std::vector<std::string> m_sampleRules;  // its non-empty lines
};

class CSettings;
namespace test {
// Puts values in place as a read would (tests of the settings' readers).
void SetValues(CSettings& settings, const CSettingsValues& values);
}  // namespace test

class CSettings {
 public:
  // Receives (OID, policy error) of a variable that could not be read (not
  // of one that does not exist yet).
  using ReadErrorCallback = std::function<void(const char* oid, int32_t error)>;

  using Values = CSettingsValues;

  explicit CSettings(NvmaConnection* session);
  ~CSettings();
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  // The values before the first read.
  void set_defaults();
  // Reads every setting; false (nothing changed) without a session.
  bool readSettings();
  // Checks for a session; reads nothing.
  bool read_ods_settings();
  void setSession(NvmaConnection* session);
  void setReadErrorCallback(ReadErrorCallback callback);

  // The current snapshot; it does not change while it is held.
  std::shared_ptr<const Values> snapshot() const;

  std::string getQuarantineStoragePath() const { return snapshot()->m_quarantineDir; }
  std::string getQuarantineLogDirectory() const { return snapshot()->m_quarantineLogDirectory; }
  int32_t getQuarantineLogRotateInterval() const { return snapshot()->m_quarantinelogRotateInterval; }
  int32_t getNumRotatedQuarantineLogs() const { return snapshot()->m_numRotatedQuarantineLogs; }
  int32_t getQuarantineSubdirFilesMaximumNumber() const { return snapshot()->m_quarantineSubdirFilesMaximumNumber; }
  int32_t getQuarantineSizeThreshold() const { return snapshot()->m_quarantineSizeThreshold; }
  int32_t getQuarantinedItemsThreshold() const { return snapshot()->m_quarantinedItemsThreshold; }
  int32_t getNotifyWhenQuarantineThresholdIsReached() const {
    return snapshot()->m_notifyWhenQuarantineThresholdIsReached;
  }
  bool wasRead() const { return snapshot()->m_read; }
  int32_t getGlobalRetentionPeriod() const { return snapshot()->m_globalRetentionPeriod; }
  int32_t getGlobalCleanupInterval() const { return snapshot()->m_globalCleanUpInterval; }
  // The exception record of a reason code; an all-zero record for a code
  // that has none.
  CleanUpException getCleanupException(uint32_t reason) const;
  int32_t getAutomaticallyProcessUnsafeMessages() const { return snapshot()->m_automaticallyProcessUnsafeMessages; }
  int32_t getMaxAttemptsProcessUnsafeMessages() const { return snapshot()->m_maxAttemptsProcessUnsafeMessages; }
  int32_t getFinalActionOnUnsafeMessages() const { return snapshot()->m_finalActionOnUnsafeMessages; }
  bool getUseProxyServer() const { return snapshot()->settingsUseProxyServer; }
  // "address:port", or the address alone when the port is 0.
  std::string getProxyServerAddress() const;
  // "domain\user", or the user alone when the domain is empty.
  std::string getProxyUserName() const;
  std::string getProxyUserPassword() const { return snapshot()->settingsProxyUserPassword; }
  // Whether the proxy authentication contains "NoAuth".
  bool isProxyNoAuthentication() const;
  bool getAutomaticSampleSubmission() const { return snapshot()->settingsAutomaticSampleSubmission; }
  // The three sample-submission periods in whole seconds.
  int32_t getSampleSubmissionResendInterval() const { return snapshot()->settingsSampleSubmissionResendInterval / 100; }
  int32_t getSampleSubmissionSendTimeout() const { return snapshot()->settingsSampleSubmissionSendTimeout / 100; }
  int32_t getSampleSubmissionConnectionTimeout() const {
    return snapshot()->settingsSampleSubmissionConnectionTimeout / 100;
  }
  uint16_t getSampleSubmissionMaxAttempts() const {
    return static_cast<uint16_t>(snapshot()->settingsSampleSubmissionMaxAttempts);
  }
  std::string getHospitalServerAddress() const { return snapshot()->settingsHospitalServerAddress; }
  std::vector<std::string> getSendTheseSamplesAutomatically() const { return snapshot()->m_sampleRules; }
  std::string getProductVersion() const { return snapshot()->m_productVersion; }

 private:
  friend void test::SetValues(CSettings& settings, const CSettingsValues& values);
  HNVMAMODULE handle() const { return m_session ? m_session->session() : nullptr; }
  // Traces a missing session.
  bool hasSession() const;
  void report(const char* oid, int32_t error);
  void readCleanupExceptions(Values& v);

  NvmaConnection* m_session;
  NvCriticalSection m_lock;
  ReadErrorCallback m_readErrorCallback;
  velmoran::settings::Snapshot<Values> m_values;
};

extern CSettings* g_settings;

// Defaults a read applies to variables it cannot read (the two folders and
// the number of logs are the quarantine group's).
constexpr const char* kDefaultQuarantineLogDirectory = velmoran::settings::kDefaultQuarantineLogDirectory;
constexpr int32_t kDefaultNumRotatedLogs = velmoran::settings::kDefaultNumRotatedQuarantineLogs;
constexpr int32_t kDefaultLogRotateInterval = 8640000;  // 1/100 s: one day
// The sample-analysis server of this machine, on its Unix socket (the host
// kSubmitLocalHost of the submission library), not on a port any account
// could take.
constexpr const char* kDefaultHospitalServerAddress = "http://(local)/";
constexpr const char* kDefaultSampleRules = "200, Email.0Day.Malware\n600, High virus risk detected";

// A folder setting resolved by the folder rule (foundation/settings/
// folder_path.h) against the running executable's folder: a relative value
// lies below it, with "\" read as "/"; an absolute one stays as it is.
std::string ResolveQuarantineFolder(const std::string& value);

}  // namespace vlt
