#include "quarantine-manager/settings/settings.h"

#include "foundation/policy/policy_client.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "quarantine-manager/common/policy_table.h"

namespace vlt {

CSettings* g_settings = nullptr;

namespace {

const std::string kBase = "1.3.6.1.4.1.6047.";
// Read buffer of a text variable, in UTF-16 units (a text needs one more).
constexpr size_t kReadBufferUnits = 4096;

// The variables and the defaults a read gives them.
namespace oid {
const char* const QuarantineStoragePath = "20.1.100.50.20";
const char* const QuarantineLogDirectory = "20.1.100.50.300";
const char* const Status = "20.2.9.1";
const char* const Version = "20.2.1";
const char* const Build = "20.2.7";
const char* const QuarantineLogRotateInterval = "20.1.100.50.310";
const char* const NumRotatedQuarantineLogs = "20.1.100.50.320";
const char* const QuarantineSubdirFilesMaximumNumber = "20.1.100.50.40";
const char* const QuarantineSizeThreshold = "20.1.100.50.50";
const char* const QuarantinedItemsThreshold = "20.1.100.50.51";
const char* const NotifyWhenQuarantineThresholdIsReached = "20.1.100.50.55";
const char* const GlobalRetentionPeriod = "20.1.100.50.22";
const char* const GlobalCleanupInterval = "20.1.100.50.23";
const char* const QuarantineCleanupExceptionsTable = "20.1.100.50.25";
const char* const AutomaticallyProcessUnsafeMessages = "20.1.100.50.200";
const char* const MaxAttemptsProcessUnsafeMessages = "20.1.100.50.210";
const char* const FinalActionOnUnsafeMessages = "20.1.100.50.215";
const char* const UseProxyServer = "18.1.38.100";
const char* const ProxyServerAddress = "18.1.38.110";
const char* const ProxyServerPort = "18.1.38.120";
const char* const ProxyAuthentication = "18.1.38.130";
const char* const ProxyUserName = "18.1.38.140";
const char* const ProxyUserDomain = "18.1.38.150";
const char* const ProxyUserPassword = "18.1.38.160";
const char* const AutomaticSampleSubmission = "20.1.100.60.10";
const char* const SampleSubmissionResendInterval = "20.1.100.60.130";
const char* const SampleSubmissionSendTimeout = "20.1.100.60.150";
const char* const SampleSubmissionConnectionTimeout = "20.1.100.60.140";
const char* const SampleSubmissionMaxAttempts = "20.1.100.60.120";
const char* const HospitalServerAddress = "20.1.100.60.100";
const char* const SendTheseSamplesAutomatically = "20.1.100.60.20";
}  // namespace oid

constexpr int32_t kDefaultSubdirFilesMaximum = 1000;
constexpr int32_t kDefaultSizeThreshold = 200;
constexpr int32_t kDefaultItemsThreshold = 100000;
constexpr int32_t kDefaultNotifyThreshold = 3;
constexpr int32_t kDefaultRetentionPeriod = 259200000;  // 30 days
constexpr int32_t kDefaultCleanupInterval = 360000;     // one hour
constexpr int32_t kDefaultProcessUnsafeMinutes = 480;
constexpr int32_t kDefaultMaxAttemptsUnsafe = 3;
constexpr int32_t kDefaultFinalActionUnsafe = 1;
constexpr int32_t kDefaultProxyPort = 80;
constexpr const char* kDefaultProxyAuthentication = "NoAuth";
constexpr int32_t kDefaultResendInterval = 90000;
constexpr int32_t kDefaultSendTimeout = 500;
constexpr int32_t kDefaultConnectionTimeout = 1000;
constexpr int32_t kDefaultSubmissionMaxAttempts = 3;
// Cells of the clean-up exceptions table: column and default.
constexpr uint32_t kColActive = 0, kColCategory = 1, kColRetention = 2, kColInterval = 3;
constexpr int32_t kDefaultCategory = 1;

std::string Full(const char* suffix) { return kBase + suffix; }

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

const char* SetOrNot(const std::string& secret) { return secret.empty() ? "(not set)" : "(set)"; }

}  // namespace

std::string ResolveQuarantineFolder(const std::string& value) {
  if (value.empty() || value[0] != '.') return value;
  std::string rest = value.substr(1);
  for (char& c : rest)
    if (c == '\\') c = '/';
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return plat::ExecutableDir() + rest;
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
  auto v = std::make_shared<Values>();
  v->settingsHospitalServerAddress = kDefaultHospitalServerAddress;
  std::lock_guard<std::mutex> g(m_snapshotLock);
  m_values = std::move(v);
}

std::shared_ptr<const CSettings::Values> CSettings::snapshot() const {
  std::lock_guard<std::mutex> g(m_snapshotLock);
  return m_values;
}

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
  if (m_readErrorCallback) m_readErrorCallback(oidText, error);
}

std::string CSettings::readString(const std::string& oidText, const std::string& defaultText) {
  std::vector<char> buffer(kReadBufferUnits * 3 + 1, 0);
  int32_t rc = ZbpGetPolicyStringW(handle(), oidText.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   defaultText.c_str());
  // A text of the buffer's size or more did not fit.
  if (rc == ZBP_OK && plat::Utf8ToUtf16(buffer.data()).size() >= kReadBufferUnits) rc = ZBP_E_BUFFER;
  if (rc != ZBP_OK) {
    report(oidText.c_str(), rc);
    return defaultText;
  }
  return buffer.data();
}

int32_t CSettings::readInt(const std::string& oidText, int32_t defaultValue) {
  int32_t value = defaultValue;
  const int32_t rc = ZbpGetPolicyInt(handle(), oidText.c_str(), &value, defaultValue);
  if (rc != ZBP_OK) {
    report(oidText.c_str(), rc);
    return defaultValue;
  }
  return value;
}

std::string CSettings::readFolder(const std::string& oidText, const char* defaultText) {
  return ResolveQuarantineFolder(readString(oidText, defaultText));
}

bool CSettings::readSettings() {
  FLockGuard guard(&m_lock);
  NVTRACE("", TRACE_INFO, 3, "CSettings::readSettings()\n");
  if (!hasSession()) return false;
  // The new snapshot starts from the current one: an unreadable exceptions
  // table keeps the records as they were.
  auto v = std::make_shared<Values>(*snapshot());

  v->m_quarantineDir = readFolder(Full(oid::QuarantineStoragePath), kDefaultQuarantineStoragePath);
  NVTRACE("", TRACE_INFO, 3, "m_quarantineDir = %s.\n", v->m_quarantineDir.c_str());
  v->m_quarantineLogDirectory = readFolder(Full(oid::QuarantineLogDirectory), kDefaultQuarantineLogDirectory);

  v->m_statusText = readString(Full(oid::Status), "");
  v->m_productVersion = readString(Full(oid::Version), "");
  const std::string build = readString(Full(oid::Build), "");
  v->m_productVersion += " build " + build;

  v->m_quarantinelogRotateInterval = readInt(Full(oid::QuarantineLogRotateInterval), kDefaultLogRotateInterval);
  v->m_numRotatedQuarantineLogs = readInt(Full(oid::NumRotatedQuarantineLogs), kDefaultNumRotatedLogs);
  NVTRACE("", TRACE_INFO, 3,
          "m_quarantineLogDirectory = %s, m_quarantinelogRotateInterval = %ld, m_numRotatedQuarantineLogs = %ld.\n",
          v->m_quarantineLogDirectory.c_str(), static_cast<long>(v->m_quarantinelogRotateInterval),
          static_cast<long>(v->m_numRotatedQuarantineLogs));

  v->m_quarantineSubdirFilesMaximumNumber =
      readInt(Full(oid::QuarantineSubdirFilesMaximumNumber), kDefaultSubdirFilesMaximum);
  v->m_quarantineSizeThreshold = readInt(Full(oid::QuarantineSizeThreshold), kDefaultSizeThreshold);
  v->m_quarantinedItemsThreshold = readInt(Full(oid::QuarantinedItemsThreshold), kDefaultItemsThreshold);
  v->m_notifyWhenQuarantineThresholdIsReached =
      readInt(Full(oid::NotifyWhenQuarantineThresholdIsReached), kDefaultNotifyThreshold);
  NVTRACE("", TRACE_INFO, 3,
          "m_quarantineSizeThreshold = %ld, m_quarantinedItemsThreshold = %ld, "
          "m_notifyWhenQuarantineThresholdIsReached = %ld.\n",
          static_cast<long>(v->m_quarantineSizeThreshold), static_cast<long>(v->m_quarantinedItemsThreshold),
          static_cast<long>(v->m_notifyWhenQuarantineThresholdIsReached));

  v->m_globalRetentionPeriod = readInt(Full(oid::GlobalRetentionPeriod), kDefaultRetentionPeriod);
  v->m_globalCleanUpInterval = readInt(Full(oid::GlobalCleanupInterval), kDefaultCleanupInterval);
  NVTRACE("", TRACE_INFO, 3, "m_globalRetentionPeriod = %ld, m_globalCleanUpInterval = %ld\n",
          static_cast<long>(v->m_globalRetentionPeriod), static_cast<long>(v->m_globalCleanUpInterval));

  v->m_automaticallyProcessUnsafeMessages =
      readInt(Full(oid::AutomaticallyProcessUnsafeMessages), kDefaultProcessUnsafeMinutes);
  v->m_maxAttemptsProcessUnsafeMessages =
      readInt(Full(oid::MaxAttemptsProcessUnsafeMessages), kDefaultMaxAttemptsUnsafe);
  v->m_finalActionOnUnsafeMessages = readInt(Full(oid::FinalActionOnUnsafeMessages), kDefaultFinalActionUnsafe);

  v->settingsAutomaticSampleSubmission = readInt(Full(oid::AutomaticSampleSubmission), 0) != 0;
  v->settingsSampleSubmissionResendInterval =
      readInt(Full(oid::SampleSubmissionResendInterval), kDefaultResendInterval);
  v->settingsSampleSubmissionSendTimeout = readInt(Full(oid::SampleSubmissionSendTimeout), kDefaultSendTimeout);
  v->settingsSampleSubmissionConnectionTimeout =
      readInt(Full(oid::SampleSubmissionConnectionTimeout), kDefaultConnectionTimeout);
  v->settingsSampleSubmissionMaxAttempts =
      readInt(Full(oid::SampleSubmissionMaxAttempts), kDefaultSubmissionMaxAttempts);
  v->settingsHospitalServerAddress = readString(Full(oid::HospitalServerAddress), kDefaultHospitalServerAddress);
  v->settingsSendTheseSamplesAutomatically = readString(Full(oid::SendTheseSamplesAutomatically), kDefaultSampleRules);
  v->m_sampleRules = SplitRules(v->settingsSendTheseSamplesAutomatically);
  NVTRACE("", TRACE_INFO, 3, "Sample submission settings:\n");
  NVTRACE("", TRACE_INFO, 3, "settingsAutomaticSampleSubmission: %d\n", v->settingsAutomaticSampleSubmission ? 1 : 0);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionResendInterval: %d\n", v->settingsSampleSubmissionResendInterval);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionSendTimeout: %d\n", v->settingsSampleSubmissionSendTimeout);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionConnectionTimeout: %d\n",
          v->settingsSampleSubmissionConnectionTimeout);
  NVTRACE("", TRACE_INFO, 3, "settingsSampleSubmissionMaxAttempts: %d\n", v->settingsSampleSubmissionMaxAttempts);
  NVTRACE("", TRACE_INFO, 3, "settingsHospitalServerAddress: %s\n", v->settingsHospitalServerAddress.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsSendTheseSamplesAutomatically: %s\n",
          v->settingsSendTheseSamplesAutomatically.c_str());
  for (const std::string& rule : v->m_sampleRules)
    NVTRACE("", TRACE_INFO, 3, "Samples to send automatically : %s.\n", rule.c_str());

  v->settingsUseProxyServer = readInt(Full(oid::UseProxyServer), 0) != 0;
  v->settingsProxyServerAddress = readString(Full(oid::ProxyServerAddress), "");
  v->settingsProxyServerPort = readInt(Full(oid::ProxyServerPort), kDefaultProxyPort);
  v->settingsProxyAuthentication = readString(Full(oid::ProxyAuthentication), kDefaultProxyAuthentication);
  v->settingsProxyUserName = readString(Full(oid::ProxyUserName), "");
  v->settingsProxyUserDomain = readString(Full(oid::ProxyUserDomain), "");
  v->settingsProxyUserPassword = readString(Full(oid::ProxyUserPassword), "");
  NVTRACE("", TRACE_INFO, 3, "Proxy settings:\n");
  NVTRACE("", TRACE_INFO, 3, "settingsUseProxyServer: %d\n", v->settingsUseProxyServer ? 1 : 0);
  NVTRACE("", TRACE_INFO, 3, "settingsProxyServerAddress: %s\n", v->settingsProxyServerAddress.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsProxyServerPort: %d\n", v->settingsProxyServerPort);
  NVTRACE("", TRACE_INFO, 3, "settingsProxyAuthentication: %s\n", v->settingsProxyAuthentication.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsProxyUserDomain: %s\n", v->settingsProxyUserDomain.c_str());
  NVTRACE("", TRACE_INFO, 3, "settingsProxyUserName: %s\n", v->settingsProxyUserName.c_str());
  // The password itself is never traced.
  NVTRACE("", TRACE_INFO, 3, "settingsProxyUserPassword: %s\n", SetOrNot(v->settingsProxyUserPassword));

  readCleanupExceptions(*v);

  v->m_read = true;
  std::lock_guard<std::mutex> g(m_snapshotLock);
  m_values = std::move(v);
  return true;
}

void CSettings::readCleanupExceptions(Values& v) {
  const std::string tableOid = Full(oid::QuarantineCleanupExceptionsTable);
  PolicyTable table;
  const int32_t rc = table.Open(handle(), tableOid, "settingsQuarantineCleanupExceptionsTable");
  if (rc != ZBP_OK) {
    report(tableOid.c_str(), rc);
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
  std::lock_guard<std::mutex> g(settings.m_snapshotLock);
  auto v = std::make_shared<CSettingsValues>(values);
  v->m_read = true;
  settings.m_values = std::move(v);
}
}  // namespace test

}  // namespace vlt
