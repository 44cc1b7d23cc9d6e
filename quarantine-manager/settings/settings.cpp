#include "quarantine-manager/settings/settings.h"

#include "foundation/policy/policy_client.h"
#include "foundation/settings/folder_path.h"
#include "foundation/settings/proxy_settings.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/policy_table.h"
#include "lib/quarantine/common/vlt_oids.h"
#include "platform/paths.h"

namespace vlt {

CSettings* g_settings = nullptr;

namespace {

using velmoran::settings::QuarantineManagerPart;
using velmoran::settings::QuarantineManagerRows;
using velmoran::settings::QuarantineManagerSettings;
using velmoran::settings::QuarantinePart;
using velmoran::settings::QuarantineRows;
using velmoran::settings::ReadRows;
using velmoran::settings::Row;

// Read buffer of a text variable, in UTF-16 units (a text needs one more).
constexpr size_t kReadBufferUnits = 4096;

constexpr int32_t kDefaultRetentionPeriod = 259200000;  // 30 days
constexpr int32_t kDefaultCleanupInterval = 360000;     // one hour
// Cells of the clean-up exceptions table: column and default.
constexpr uint32_t kColActive = 0, kColCategory = 1, kColRetention = 2, kColInterval = 3;
constexpr int32_t kDefaultCategory = 1;

// The manager's own variables that nothing else reads (the base's rows are
// QuarantineManagerRows), read between the quarantine group's parts; the
// defaults a read gives them are ReadDefaults'.
using V = CSettingsValues;
const Row<V> kVersionRows[] = {
    {oid::kStatusText, "Status", &V::m_statusText},
    {oid::kProductVersion, "Version", &V::m_productVersion},
    {oid::kProductBuild, "Build", &V::m_productBuild},
};

// What a read gives the manager's own variables that cannot be read; where
// it is not set here it equals the value before the first read.
const CSettingsValues& ReadDefaults() {
  static const CSettingsValues defaults = [] {
    CSettingsValues v;
    v.m_quarantinelogRotateInterval = kDefaultLogRotateInterval;
    v.m_globalRetentionPeriod = kDefaultRetentionPeriod;
    v.m_globalCleanUpInterval = kDefaultCleanupInterval;
    v.settingsSampleSubmissionResendInterval = 90000;
    v.settingsSampleSubmissionSendTimeout = 500;
    v.settingsSampleSubmissionConnectionTimeout = 1000;
    v.settingsHospitalServerAddress = kDefaultHospitalServerAddress;
    v.settingsSendTheseSamplesAutomatically = kDefaultSampleRules;
    return v;
  }();
  return defaults;
}

// Splits at line feeds, leaving out empty pieces (no trimming).
std::vector<std::string> SplitRules(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string ResolveQuarantineFolder(const std::string& value) {
  return velmoran::settings::ResolveFolder(value, plat::ExecutableDir());
}

CSettings::CSettings(NvmaConnection* session) : m_session(session) {
  NVTRACE("", TRACE_INFO, 3, "CSettings::CSettings()\n");
  set_defaults();
}

CSettings::~CSettings() {
  NVTRACE("", TRACE_INFO, 3, "CSettings::~CSettings()\n");
  m_session = nullptr;
  m_readErrorCallback = nullptr;
}

void CSettings::set_defaults() {
  NVTRACE("", TRACE_INFO, 3, "CSettings::set_defaults()\n");
  Values v;
  v.settingsHospitalServerAddress = kDefaultHospitalServerAddress;
  m_values.publish(std::move(v));
}

std::shared_ptr<const CSettings::Values> CSettings::snapshot() const { return m_values.get(); }

void CSettings::setSession(NvmaConnection* session) {
  FLockGuard guard(&m_lock);
  m_session = session;
}

void CSettings::setReadErrorCallback(ReadErrorCallback callback) {
  FLockGuard guard(&m_lock);
  m_readErrorCallback = std::move(callback);
}

bool CSettings::hasSession() const {
  if (m_session != nullptr) return true;
  NVTRACE("", TRACE_ERROR, 1, "m_session is NULL\n");
  return false;
}

bool CSettings::read_ods_settings() {
  FLockGuard guard(&m_lock);
  NVTRACE("", TRACE_INFO, 3, "CSettings::read_ods_settings()\n");
  return hasSession();
}

void CSettings::report(const char* oidText, int32_t error) {
  if (m_readErrorCallback && !PolicyVariableMissing(error)) m_readErrorCallback(oidText, error);
}

bool CSettings::readSettings() {
  FLockGuard guard(&m_lock);
  NVTRACE("", TRACE_INFO, 3, "CSettings::readSettings()\n");
  if (!hasSession()) return false;
  // The new values start from the current ones: an unreadable exceptions
  // table keeps the records as they were.
  Values v = *snapshot();
  velmoran::settings::PolicySource source(handle(), {kReadBufferUnits * 3 + 1, kReadBufferUnits});
  const auto onError = [this](const auto& row, int32_t error) { report(row.oid, error); };
  const velmoran::settings::ReadErrorSink<V> ownError = onError;
  const velmoran::settings::ReadErrorSink<velmoran::settings::QuarantineSettings> groupError = onError;
  velmoran::settings::QuarantineSettings q;
  const auto readGroup = [&](QuarantinePart part) { ReadRows(QuarantineRows(part), source, q, groupError); };
  const auto readOwn = [&](std::span<const Row<V>> rows) { ReadRows(rows, source, v, ReadDefaults(), ownError); };
  const velmoran::settings::ReadErrorSink<QuarantineManagerSettings> managerError = onError;
  const auto readManager = [&](QuarantineManagerPart part) {
    ReadRows(QuarantineManagerRows(part), source, static_cast<QuarantineManagerSettings&>(v),
             static_cast<const QuarantineManagerSettings&>(ReadDefaults()), managerError);
  };

  readGroup(QuarantinePart::StoragePath);
  v.m_quarantineDir = ResolveQuarantineFolder(q.quarantineStoragePath);
  NVTRACE("", TRACE_INFO, 3, "m_quarantineDir = %s.\n", v.m_quarantineDir.c_str());
  readGroup(QuarantinePart::LogDirectory);
  v.m_quarantineLogDirectory = ResolveQuarantineFolder(q.quarantineLogDirectory);

  readOwn(kVersionRows);
  v.m_productVersion += " build " + v.m_productBuild;

  readManager(QuarantineManagerPart::LogRotation);
  readGroup(QuarantinePart::RotatedLogs);
  v.m_numRotatedQuarantineLogs = q.numRotatedQuarantineLogs;
  NVTRACE("", TRACE_INFO, 3,
          "m_quarantineLogDirectory = %s, m_quarantinelogRotateInterval = %ld, m_numRotatedQuarantineLogs = %ld.\n",
          v.m_quarantineLogDirectory.c_str(), static_cast<long>(v.m_quarantinelogRotateInterval),
          static_cast<long>(v.m_numRotatedQuarantineLogs));

  readGroup(QuarantinePart::Thresholds);
  v.m_quarantineSubdirFilesMaximumNumber = q.quarantineSubdirFilesMaximumNumber;
  v.m_quarantineSizeThreshold = q.quarantineSizeThreshold;
  v.m_quarantinedItemsThreshold = q.quarantinedItemsThreshold;
  v.m_notifyWhenQuarantineThresholdIsReached = q.notifyWhenQuarantineThresholdIsReached;
  NVTRACE("", TRACE_INFO, 3,
          "m_quarantineSizeThreshold = %ld, m_quarantinedItemsThreshold = %ld, "
          "m_notifyWhenQuarantineThresholdIsReached = %ld.\n",
          static_cast<long>(v.m_quarantineSizeThreshold), static_cast<long>(v.m_quarantinedItemsThreshold),
          static_cast<long>(v.m_notifyWhenQuarantineThresholdIsReached));

  readManager(QuarantineManagerPart::Retention);
  NVTRACE("", TRACE_INFO, 3, "m_globalRetentionPeriod = %ld, m_globalCleanUpInterval = %ld\n",
          static_cast<long>(v.m_globalRetentionPeriod), static_cast<long>(v.m_globalCleanUpInterval));

  readGroup(QuarantinePart::UnsafeMessages);
  v.m_automaticallyProcessUnsafeMessages = q.automaticallyProcessUnsafeMessages;
  v.m_maxAttemptsProcessUnsafeMessages = q.maxAttemptsProcessUnsafeMessages;
  v.m_finalActionOnUnsafeMessages = q.finalActionOnUnsafeMessages;

  readManager(QuarantineManagerPart::SampleSubmission);
  v.m_sampleRules = SplitRules(v.settingsSendTheseSamplesAutomatically);
  NVTRACE("", TRACE_INFO, 3, "Sample submission settings:\n");
  NVTRACE("", TRACE_INFO, 3, "settingsAutomaticSampleSubmission: %d\n", v.settingsAutomaticSampleSubmission ? 1 : 0);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionResendInterval: %d\n", v.settingsSampleSubmissionResendInterval);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionSendTimeout: %d\n", v.settingsSampleSubmissionSendTimeout);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionConnectionTimeout: %d\n",
          v.settingsSampleSubmissionConnectionTimeout);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionMaxAttempts: %d\n", v.settingsSampleSubmissionMaxAttempts);
  NVTRACE("", TRACE_INFO, 3, "settingsHospitalServerAddress: %s\n", v.settingsHospitalServerAddress.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsSendTheseSamplesAutomatically: %s\n",
          v.settingsSendTheseSamplesAutomatically.c_str());
  for (const std::string& rule : v.m_sampleRules)
    NVTRACE("", TRACE_INFO, 3, "Samples to send automatically : %s.\n", rule.c_str());

  velmoran::settings::ProxySettings proxy;
  ReadProxySettings(source, proxy, onError);
  v.settingsUseProxyServer = proxy.useProxyServer;
  v.settingsProxyServerAddress = proxy.proxyServerAddress;
  v.settingsProxyServerPort = static_cast<int32_t>(proxy.proxyServerPort);
  v.settingsProxyAuthentication = proxy.proxyAuthentication;
  v.settingsProxyUserName = proxy.proxyUserName;
  v.settingsProxyUserDomain = proxy.proxyUserDomain;
  v.settingsProxyUserPassword = proxy.proxyUserPassword;
  NVTRACE("", TRACE_INFO, 3, "Proxy settings:\n");
  NVTRACE("", TRACE_INFO, 3, "settingsUseProxyServer: %d\n", v.settingsUseProxyServer ? 1 : 0);
  NVTRACE("", TRACE_INFO, 3, "settingsProxyServerAddress: %s\n", v.settingsProxyServerAddress.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsProxyServerPort: %d\n", v.settingsProxyServerPort);
  NVTRACE("", TRACE_INFO, 3, "settingsProxyAuthentication: %s\n", v.settingsProxyAuthentication.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsProxyUserDomain: %s\n", v.settingsProxyUserDomain.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsProxyUserName: %s\n", v.settingsProxyUserName.c_str());
  // The password itself is never traced.
  NVTRACE("", TRACE_INFO, 3, "settingsProxyUserPassword: %s\n",
          velmoran::settings::SetOrNotSet(v.settingsProxyUserPassword));

  readCleanupExceptions(v);

  v.m_read = true;
  m_values.publish(std::move(v));
  return true;
}

void CSettings::readCleanupExceptions(Values& v) {
  const char* const tableOid = oid::kQuarantineCleanupExceptionsTable;
  PolicyTable table;
  const int32_t rc = table.Open(handle(), tableOid, "settingsQuarantineCleanupExceptionsTable");
  if (rc != ZBP_OK) {
    report(tableOid, rc);
    return;
  }
  for (CleanUpException& e : v.m_cleanUpExceptions) e.bEnabled = false;
  for (uint32_t row = 0; row < table.Rows(); ++row) {
    const int32_t category = table.CellInt(row, kColCategory, kDefaultCategory);
    for (size_t i = 0; i < kCleanupExceptionReasons.size(); ++i) {
      if (static_cast<uint32_t>(category) != kCleanupExceptionReasons[i]) continue;
      CleanUpException& e = v.m_cleanUpExceptions[i];
      e.bEnabled = table.CellInt(row, kColActive, 1) != 0;
      e.uRetentionPeriod = static_cast<uint32_t>(table.CellInt(row, kColRetention, kDefaultRetentionPeriod));
      e.uCleanUpInterval = static_cast<uint32_t>(table.CellInt(row, kColInterval, kDefaultCleanupInterval));
      NVTRACE("", TRACE_INFO, 3, "Cleanup exception %d: enabled %d, retention %lu, interval %lu.\n", category,
              e.bEnabled ? 1 : 0, static_cast<unsigned long>(e.uRetentionPeriod),
              static_cast<unsigned long>(e.uCleanUpInterval));
    }
  }
}

CleanUpException CSettings::getCleanupException(uint32_t reason) const {
  const auto v = snapshot();
  for (size_t i = 0; i < kCleanupExceptionReasons.size(); ++i)
    if (kCleanupExceptionReasons[i] == reason) return v->m_cleanUpExceptions[i];
  return CleanUpException{};
}

std::string CSettings::getProxyServerAddress() const {
  const auto v = snapshot();
  return v->settingsProxyServerPort != 0
             ? v->settingsProxyServerAddress + ":" + std::to_string(v->settingsProxyServerPort)
             : v->settingsProxyServerAddress;
}

std::string CSettings::getProxyUserName() const {
  const auto v = snapshot();
  return v->settingsProxyUserDomain.empty() ? v->settingsProxyUserName
                                            : v->settingsProxyUserDomain + "\\" + v->settingsProxyUserName;
}

bool CSettings::isProxyNoAuthentication() const {
  return snapshot()->settingsProxyAuthentication.find("NoAuth") != std::string::npos;
}

namespace test {
void SetValues(CSettings& settings, const CSettingsValues& values) {
  CSettingsValues v = values;
  v.m_read = true;
  settings.m_values.publish(std::move(v));
}
}  // namespace test

}  // namespace vlt
