#include "scan-server/daemon/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <type_traits>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/paths.h"
#include "scan-server/daemon/alerts.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/engines/scan_module.h"

namespace nvavsd {

CSettings* g_theSettings = nullptr;

namespace {

using velmoran::settings::Defaults;
using velmoran::settings::PolicySource;
using velmoran::settings::ProxySettings;
using velmoran::settings::Row;
using velmoran::settings::Unit;
using V = SettingsValues;

constexpr const char* kSettingsModule = "settings";
// Text buffers of the policy reads, in bytes with the NUL.
constexpr uint32_t kTextSize = 4096;
constexpr uint32_t kPathSize = 261;
constexpr uint32_t kKeywordsSize = 256;
constexpr uint32_t kLanguageSize = 5;

// updateBasicSettings reads these, then the proxy group, then kAfterProxyRows.
// A label names its setting in the failure trace.
const Row<V> kBasicRows[] = {
    {oid::kMaxConcurrentTransactions, "max number of concurrent transactions", &V::maxConcurrentTransactions},
    {oid::kPoolSharePerPeer, "pool share per peer", &V::poolSharePerPeer},
    {oid::kActionOnEngineMalfunction, "action on engine malfunction", &V::actionOnEngineMalfunction},
    {oid::kMaxNestedArchiveLevels, "max levels in nested archives", &V::maxNestedArchiveLevels},
    {oid::kAcceptableUnpackedSize, "acceptable unpacked size", &V::acceptableUnpackedSize, Unit::Kilobytes},
    {oid::kMaxRar3Handles, "max number of RAR3 handles", &V::maxRar3Handles},
    {oid::kMaxScanTimeout, "max scan timeout", &V::maxScanTimeout, Unit::Hundredths},
    {oid::kScanInsideArchives, "scan files inside archives", &V::scanInsideArchives},
    {oid::kSuspectOverNestedArchives, "suspect over-nested archives", &V::suspectOverNestedArchives},
    {oid::kSuspectPasswordProtectedArchives, "suspect password-protected archives",
     &V::suspectPasswordProtectedArchives},
    {oid::kArchiveExtensions, "extensions to scan inside archives", &V::archiveExtensions},
    {oid::kPwdArchiveAllowedExtensions, "extensions allowed in password-protected archives",
     &V::pwdArchiveAllowedExtensions},
    {oid::kDetectOleInArchives, "detect OLE-based documents inside archives", &V::detectOleInArchives},
    {oid::kDetectExeInArchives, "detect executable files inside archives", &V::detectExeInArchives},
    {oid::kScanEmailMessages, "scan email messages", &V::scanEmailMessages},
    {oid::kEmailExtensions, "extensions to scan in email messages", &V::emailExtensions},
    {oid::kScanEmailHeaders, "scan email message headers", &V::scanEmailHeaders},
    {oid::kSuspectMalformedEmails, "suspect malformed email messages", &V::suspectMalformedEmails},
    {oid::kSuspectPartialEmails, "suspect partial email messages", &V::suspectPartialEmails},
    {oid::kMaxNestedEmailLevels, "max levels in nested messages", &V::maxNestedEmailLevels},
    {oid::kMaxSpamMailSize, "max mailsize for spam scanner", &V::maxSpamMailSize, Unit::Kilobytes},
    {oid::kSpamScannerInstances, "number of spam scanner instances", &V::spamScannerInstances},
    {oid::kMaxFilesBeforeSpamScannerReload, "max files before spam scanner reload",
     &V::maxFilesBeforeSpamScannerReload},
    {oid::kNotifyWhenDbOlderThan, "notify when databases older than", &V::notifyWhenDbOlderThan},
    {oid::kNotifyWhenDbOld, "notify when databases become old", &V::notifyWhenDbOld},
    {oid::kAcceptConnections, "accept connections from", &V::acceptConnections},
    {oid::kMaxConnections, "settingsMaxConnections", &V::maxConnections},
    {oid::kMaxConnectionsPerHost, "settingsMaxConnectionsPerHost", &V::maxConnectionsPerHost},
    {oid::kSendTimeout, "send content timeout", &V::sendTimeout, Unit::Hundredths},
    {oid::kRecvTimeout, "receive content timeout", &V::recvTimeout, Unit::Hundredths},
    {oid::kKeepAliveTimeout, "keep alive timeout", &V::keepAliveTimeout, Unit::Hundredths},
    {oid::kMessageDeadline, "message deadline", &V::messageDeadline, Unit::Hundredths},
    {oid::kTransferDeadline, "transfer deadline", &V::transferDeadline, Unit::Hundredths},
    {oid::kMinTransferRate, "minimum transfer rate", &V::minTransferRate},
    {oid::kLocalInteractionMode, "local interaction mode", &V::localInteractionMode},
    {oid::kCSDKUseEngine, "CSDKUseEngine", &V::csdkUseEngine},
    {oid::kTrustedNetworks, "TrustedNetworks", &V::trustedNetworks},
    {oid::kCSDKServerAddress, "CSDKServerAddress", &V::csdkServerAddress},
    {oid::kCSDKUri, "CSDKUri", &V::csdkUri},
    {oid::kCSDKCacheDirectory, "CSDKCacheDirectory", &V::csdkCacheDirectory},
    {oid::kCSDKAdditionalParams, "CSDKAdditionalParams", &V::csdkAdditionalParams},
    {oid::kCSDKServerPort, "CSDKServerPort", &V::csdkServerPort},
    {oid::kCSDKVodCacheSize, "CSDKVodCacheSize", &V::csdkVodCacheSize},
    {oid::kCSDKClassCacheSize, "CSDKClassCacheSize", &V::csdkClassCacheSize},
    {oid::kCSDKSpamClassMapping, "CSDKSpamClassMapping", &V::csdkSpamClassMapping},
    {oid::kCSDKActionOnFailure, "CSDKActionOnFailure", &V::csdkActionOnFailure},
    {oid::kCSDKActionOnMediumVirusThreat, "CSDKActionOnMediumVirusThreat", &V::csdkActionOnMediumVirusThreat},
    {oid::kCSDKSpamDetection, "CSDKSpamDetection", &V::csdkSpamDetection},
};
const Row<V> kAfterProxyRows[] = {
    {oid::kGraywareScan, "GraywareScan", &V::graywareScan},
    {oid::kCheckFilesInWhiteList, "CheckFilesInWhiteList", &V::checkFilesInWhiteList},
};

// The single update operations' variables.
const Row<V> kWorkDirCleanIntervalRows[] = {
    {oid::kWorkDirCleanInterval, "workdir clean interval", &V::workDirCleanInterval, Unit::Hundredths}};
const Row<V> kWorkDirFreeSpaceLimitRows[] = {
    {oid::kWorkDirFreeSpaceLimit, "workdir free space limit", &V::workDirFreeSpaceLimit}};
const Row<V> kIpAddressRows[] = {{oid::kIpAddress, "ip address", &V::ipAddress}};
const Row<V> kPortNumberRows[] = {{oid::kPortNumber, "port number", &V::portNumber}};
const Row<V> kQuarantineIntervalRows[] = {{oid::kQuarantineInterval, "quarantine interval", &V::quarantineInterval}};
const Row<V> kQuarantineSizeThresholdRows[] = {
    {oid::kQuarantineSizeThreshold, "quarantine size threshold", &V::quarantineSizeThreshold}};
const Row<V> kQuarantineMassWormsRows[] = {
    {oid::kQuarantineMassWorms, "quarantine mass-mailer worms", &V::quarantineMassWorms},
    {oid::kMassWormKeywords, "mass-mailer worm keywords", &V::massWormKeywords},
};
const Row<V> kVirStatsRows[] = {
    {oid::kVirStatsPeriod, "virus statistics time period", &V::virStatsPeriod, Unit::Hundredths},
    {oid::kTopXItems, "items to show in TopX virus statistics", &V::topXItems},
};
const Row<V> kSendVirusAlertsRows[] = {{oid::kSendVirusAlerts, "virus alerting", &V::sendVirusAlerts}};

// The failure traces: most settings name themselves, the quarantine and
// alert switches give the policy error.
template <class T>
void UseDefault(const Row<T>& row, int32_t) {
  NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed to read %s, use default\n", row.label);
}
void PolicyError(const Row<V>&, int32_t error) { NVTRACE(kSettingsModule, TRACE_ERROR, 1, "policy error %d\n", error); }

// The row's member copied from `from` into `to`, and whether the two differ.
void CopyMember(const Row<V>& row, const V& from, V& to) {
  std::visit([&](auto member) { to.*member = from.*member; }, row.field);
}
bool MemberDiffers(const Row<V>& row, const V& a, const V& b) {
  return std::visit([&](auto member) { return a.*member != b.*member; }, row.field);
}

bool ExistingDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system's folder for temporary files, under the machine root.
std::string TemporaryFolder() {
  std::error_code ec;
  std::filesystem::path p = plat::RootDir("tmp");
  if (p.empty()) return {};
  return p.string();
}

std::string WithSeparator(std::string path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path;
}

// Policy paths: a Windows-style absolute path (leading backslash or a drive
// letter) maps under the machine root; a Unix absolute path stays; anything
// else is made absolute against the current directory.
std::string ResolvePolicyPath(const std::string& text) {
  if (text[0] == '\\' || (text.size() > 1 && text[1] == ':')) return plat::MapPath(text).string();
  if (text[0] == '/') return text;
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return text;
  return std::string(cwd) + "/" + text;
}

void Line(std::ostream* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(std::ostream* out, const char* format, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  NVTRACE(kSettingsModule, TRACE_INFO, 5, "%s\n", buf);
  if (out != nullptr) *out << buf << "\n";
}

const char* OnOff(int32_t v) { return v != 0 ? "Enabled" : "Disabled"; }
const char* YesNo(int32_t v) { return v != 0 ? "Yes" : "No"; }

}  // namespace

CSettings::CSettings(FPolicy* policy) : m_policy(policy) {
  NVTRACE(kSettingsModule, TRACE_INFO, 1, "CSettings::CSettings()\n");
}

CSettings::~CSettings() { NVTRACE(kSettingsModule, TRACE_INFO, 1, "CSettings::~CSettings()\n"); }

velmoran::settings::PolicySource CSettings::source(uint32_t textBytes) const {
  return PolicySource(m_policy != nullptr ? m_policy->module() : nullptr, {textBytes});
}

bool CSettings::update(Rows rows, uint32_t textBytes, const velmoran::settings::ReadErrorSink<Values>& onError,
                       bool keepOnFailure) {
  // Read into a copy; readers keep the current values meanwhile.
  std::lock_guard<std::mutex> writer(m_writerLock);
  const std::shared_ptr<const Values> current = m_values.get();
  Values next = *current;
  PolicySource policy = source(textBytes);
  bool changed = false;
  for (const Row<Values>& row : rows) {
    const int32_t rc = velmoran::settings::ReadRow(row, policy, next);
    if (rc != 0) {
      onError(row, rc);
      if (keepOnFailure) CopyMember(row, *current, next);
    }
    changed = changed || MemberDiffers(row, *current, next);
  }
  m_values.publish(std::move(next));
  return changed;
}

void CSettings::updateBasicSettings() {
  std::lock_guard<std::mutex> writer(m_writerLock);
  Values next = *m_values.get();
  PolicySource policy = source(kTextSize);
  velmoran::settings::ReadRows<Values>(kBasicRows, policy, next, &UseDefault<Values>);
  velmoran::settings::ReadProxySettings(policy, next, &UseDefault<ProxySettings>);
  velmoran::settings::ReadRows<Values>(kAfterProxyRows, policy, next, &UseDefault<Values>);
  m_values.publish(std::move(next));
}

bool CSettings::readSettingsForScanning() {
  NVTRACE(kSettingsModule, TRACE_INFO, 1, "CSettings::readSettingsForScanning()\n");
  std::lock_guard<std::mutex> writer(m_writerLock);
  FPolicyTable table;
  int rc = m_policy != nullptr ? m_policy->getPolicy(oid::kEnginesTable, table) : -11;
  const bool fetched = rc == 0;
  if (!fetched) {
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed getting the table %s with error %d\n", oid::kEnginesTable, rc);
    // Entries already read stay. Without any, the built-in engines stand with
    // their defaults, as engine loading takes them.
    if (!m_engines.get()->empty()) return false;
  }
  EngineTable engines;
  uint32_t rows = 0, columns = 0;
  if (fetched) table.getTableDimensions(&rows, &columns);
  std::vector<char> buf(4096);
  size_t count = 0;
  const BuiltInEngineRow* builtIn = BuiltInEngineTable(&count);
  for (const BuiltInEngineRow& engine : std::span(builtIn, count)) {
    EngineEntry* entry = &engines[engine.id];
    entry->id = engine.id;
    entry->name = engine.name;
    entry->priority = engine.priority;
    entry->status = 1;
    entry->customSettings = engine.customSettings;
    // The engine's row: the first row with its id, when that row's name
    // begins with the engine's display name (case-insensitive, trimmed).
    int32_t row = -1;
    for (uint32_t r = 0; r < rows; ++r) {
      int32_t id = 0;
      if (table.getCellInt(r, 0, &id) != 0 || id != engine.id) continue;
      char name[511];
      if (table.getCellString(r, 1, name, sizeof(name)) == 0) {
        std::string n(Trimmed(name, TrimSet::Ascii, true, false));
        size_t len = std::strlen(engine.name);
        if (n.size() >= len && strncasecmp(n.c_str(), engine.name, len) == 0) row = static_cast<int32_t>(r);
      }
      break;
    }
    if (row < 0) {
      NVTRACE(kSettingsModule, TRACE_INFO, 1, "Engine '%s' (id:%ld) is NOT defined inside engines table\n", engine.name,
              static_cast<long>(engine.id));
    } else {
      NVTRACE(kSettingsModule, TRACE_INFO, 1, "Engine '%s' (id:%ld) is defined inside engines table at row:%d\n",
              engine.name, static_cast<long>(engine.id), row);
      uint32_t r = static_cast<uint32_t>(row);
      int32_t value = 0;
      if ((rc = table.getCellInt(r, 2, &value)) == 0)
        entry->priority = value;
      else
        NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed getting the ScanEnginePriority cell with error %d\n", rc);
      if ((rc = table.getCellInt(r, 3, &value)) == 0)
        entry->status = value;
      else
        NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed getting the ScanEngineStatus cell with error %d\n", rc);
      if ((rc = table.getCellString(r, 4, buf.data(), 4096)) == 0)
        entry->customSettings = buf.data();
      else
        NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed getting the ScanEngineCustom cell with error %d\n", rc);
      if ((rc = table.getCellString(r, 5, buf.data(), 4096)) == 0)
        entry->excludedExtensions = buf.data();
      else
        NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed getting the EngineExclExts cell with error %d\n", rc);
    }
  }
  m_engines.publish(std::move(engines));
  return fetched;
}

bool CSettings::updateDirectory(bool quarantine) {
  std::string text;
  const int32_t rc =
      source(kPathSize).GetText(quarantine ? oid::kQuarantineDirectory : oid::kWorkingDirectory, text, "");
  std::string current = quarantine ? getQuarantineDirectory() : getWorkingDirectory();
  std::string path;
  auto useTemporary = [&]() -> bool {
    path = TemporaryFolder();
    if (path.empty()) return false;
    NVTRACE(kSettingsModule, TRACE_INFO, 1,
            quarantine ? "Use system default folder for quarantine files %s\n"
                       : "Use system default folder for temporary files %s\n",
            path.c_str());
    return true;
  };
  if (rc != 0 || text.empty()) {
    if (!useTemporary()) return false;
  } else {
    NVTRACE(kSettingsModule, TRACE_INFO, 1,
            quarantine ? "Quarantine directory set in policy file as %s\n" : "workdir set in policy file as %s\n",
            text.c_str());
    path = ResolvePolicyPath(text);
  }
  if (!ExistingDirectory(path)) {
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "no such directory (%s)\n", path.c_str());
    if (!quarantine) noqueue::report_event(alerts::kWorkDirectoryMissing, path.c_str());
    if (!current.empty()) {
      NVTRACE(kSettingsModule, TRACE_INFO, 1,
              quarantine ? "Use current quarantine directory %s\n" : "Use current working directory %s\n",
              current.c_str());
      return true;
    }
    if (!useTemporary()) return false;
    if (!ExistingDirectory(path)) {
      NVTRACE(kSettingsModule, TRACE_ERROR, 1, "no such directory (%s)\n", path.c_str());
      if (!quarantine) noqueue::report_event(alerts::kWorkDirectoryMissing, path.c_str());
      return false;
    }
  }
  path = WithSeparator(path);
  store([&](SettingsValues& s) { (quarantine ? s.quarantineDirectory : s.workingDirectory) = path; });
  NVTRACE(kSettingsModule, TRACE_INFO, 1,
          quarantine ? "Quarantine directory changed to %s\n" : "Work directory changed to %s\n", path.c_str());
  return true;
}

bool CSettings::updateWorkingDirectory() { return updateDirectory(false); }
bool CSettings::updateQuarantineDirectory() { return updateDirectory(true); }

void CSettings::updateWorkDirCleanInterval() { update(kWorkDirCleanIntervalRows, kTextSize, &UseDefault<Values>); }

void CSettings::updateWorkDirFreeSpaceLimit() { update(kWorkDirFreeSpaceLimitRows, kTextSize, &UseDefault<Values>); }

bool CSettings::updateIpAddress() { return update(kIpAddressRows, kTextSize, &UseDefault<Values>); }

bool CSettings::updatePortNumber() { return update(kPortNumberRows, kTextSize, &UseDefault<Values>); }

void CSettings::updateQuarantineInterval() { update(kQuarantineIntervalRows, kTextSize, &PolicyError); }

void CSettings::updateQuarantineSizeThreshold() { update(kQuarantineSizeThresholdRows, kTextSize, &PolicyError, true); }

void CSettings::updateQuarantineMassWorms() { update(kQuarantineMassWormsRows, kKeywordsSize, &PolicyError, true); }

bool CSettings::updateVirStatsSettings() { return update(kVirStatsRows, kTextSize, &UseDefault<Values>); }

bool CSettings::updateSendVirusAlerts() { return update(kSendVirusAlertsRows, kTextSize, &PolicyError); }

bool CSettings::updateLanguage() {
  std::string language;
  if (source(kLanguageSize).GetText(oid::kLanguage, language, kDefaultLanguage) != 0) return false;
  store([&](Values& s) { s.language = language; });
  return true;
}

void CSettings::store(const std::function<void(Values&)>& change) {
  std::lock_guard<std::mutex> writer(m_writerLock);
  Values next = *m_values.get();
  change(next);
  m_values.publish(std::move(next));
}

SettingsValues CSettings::snapshot() const { return *m_values.get(); }

#define NV_GETTER(type, name, expr)                         \
  type CSettings::name() const {                            \
    const std::shared_ptr<const Values> v = m_values.get(); \
    return expr;                                            \
  }
NV_GETTER(std::string, getWorkingDirectory, v->workingDirectory)
NV_GETTER(uint32_t, getWorkDirCleanInterval, v->workDirCleanInterval)
NV_GETTER(uint32_t, getWorkDirFreeSpaceLimit, v->workDirFreeSpaceLimit)
NV_GETTER(int32_t, getActionOnEngineMalfunction, v->actionOnEngineMalfunction)
NV_GETTER(int32_t, getScanInsideArchives, v->scanInsideArchives)
NV_GETTER(std::string, getArchiveExtensions, v->archiveExtensions)
NV_GETTER(int32_t, getSuspectOverNestedArchives, v->suspectOverNestedArchives)
NV_GETTER(int32_t, getSuspectPasswordProtectedArchives, v->suspectPasswordProtectedArchives)
NV_GETTER(int32_t, getMaxNestedArchiveLevels, v->maxNestedArchiveLevels)
NV_GETTER(uint32_t, getAcceptableUnpackedSize, v->acceptableUnpackedSize)
NV_GETTER(std::string, getPwdArchiveAllowedExtensions, v->pwdArchiveAllowedExtensions)
NV_GETTER(int32_t, getScanEmailMessages, v->scanEmailMessages)
NV_GETTER(std::string, getEmailExtensions, v->emailExtensions)
NV_GETTER(uint32_t, getScanEmailHeaders, v->scanEmailHeaders)
NV_GETTER(int32_t, getSuspectMalformedEmails, v->suspectMalformedEmails)
NV_GETTER(int32_t, getSuspectPartialEmails, v->suspectPartialEmails)
NV_GETTER(int32_t, getMaxNestedEmailLevels, v->maxNestedEmailLevels)
NV_GETTER(uint32_t, getCheckFilesInWhiteList, v->checkFilesInWhiteList)
NV_GETTER(uint32_t, getMaxSpamMailSize, v->maxSpamMailSize)
NV_GETTER(uint32_t, getSpamScannerInstances, v->spamScannerInstances)
NV_GETTER(uint32_t, getMaxFilesBeforeSpamScannerReload, v->maxFilesBeforeSpamScannerReload)
NV_GETTER(uint32_t, getCSDKUseEngine, v->csdkUseEngine)
NV_GETTER(std::string, getTrustedNetworks, v->trustedNetworks)
NV_GETTER(std::string, getCSDKServerAddress, v->csdkServerAddress)
NV_GETTER(uint32_t, getCSDKServerPort, v->csdkServerPort)
NV_GETTER(std::string, getCSDKUri, v->csdkUri)
NV_GETTER(uint32_t, getCSDKVodCacheSize, v->csdkVodCacheSize)
NV_GETTER(uint32_t, getCSDKClassCacheSize, v->csdkClassCacheSize)
NV_GETTER(std::string, getCSDKCacheDirectory,
          v->csdkCacheDirectory.empty() ? v->workingDirectory : v->csdkCacheDirectory)
NV_GETTER(std::string, getCSDKAdditionalParams, v->csdkAdditionalParams)
NV_GETTER(std::string, getCSDKSpamClassMapping, v->csdkSpamClassMapping)
NV_GETTER(uint32_t, getCSDKActionOnFailure, v->csdkActionOnFailure)
NV_GETTER(uint32_t, getCSDKActionOnMediumVirusThreat, v->csdkActionOnMediumVirusThreat)
NV_GETTER(uint32_t, getCSDKSpamDetection, v->csdkSpamDetection)
NV_GETTER(int32_t, getUseProxyServer, v->useProxyServer)
NV_GETTER(std::string, getProxyServerAddress, v->proxyServerAddress)
NV_GETTER(uint32_t, getProxyServerPort, v->proxyServerPort)
NV_GETTER(std::string, getProxyAuthentication, v->proxyAuthentication)
NV_GETTER(std::string, getProxyUserName, v->proxyUserName)
NV_GETTER(std::string, getProxyUserDomain, v->proxyUserDomain)
NV_GETTER(std::string, getProxyUserPassword, v->proxyUserPassword)
NV_GETTER(int32_t, getMaxScanTimeout, v->maxScanTimeout)
NV_GETTER(uint32_t, getMaxConcurrentTransactions, v->maxConcurrentTransactions)
NV_GETTER(uint32_t, getPoolSharePerPeer, v->poolSharePerPeer)
NV_GETTER(uint32_t, getMaxRar3Handles, v->maxRar3Handles)
NV_GETTER(uint32_t, getNotifyWhenDbOlderThan, v->notifyWhenDbOlderThan)
NV_GETTER(uint32_t, getNotifyWhenDbOld, v->notifyWhenDbOld)
NV_GETTER(uint32_t, getIpAddress, static_cast<uint32_t>(inet_addr(v->ipAddress.c_str())))
NV_GETTER(std::string, getIpAddressText, v->ipAddress)
NV_GETTER(uint16_t, getPortNumber, static_cast<uint16_t>(v->portNumber))
NV_GETTER(std::string, getAcceptConnections, v->acceptConnections)
NV_GETTER(uint32_t, getMaxConnections, v->maxConnections)
NV_GETTER(uint32_t, getMaxConnectionsPerHost, v->maxConnectionsPerHost)
NV_GETTER(uint32_t, getSendTimeout, v->sendTimeout)
NV_GETTER(uint32_t, getRecvTimeout, v->recvTimeout)
NV_GETTER(uint32_t, getKeepAliveTimeout, v->keepAliveTimeout)
NV_GETTER(uint16_t, getLocalInteractionMode, static_cast<uint16_t>(v->localInteractionMode))
NV_GETTER(std::string, getQuarantineDirectory, v->quarantineDirectory)
NV_GETTER(std::string, getMassWormKeywords, v->massWormKeywords)
NV_GETTER(uint32_t, getVirStatsPeriod, v->virStatsPeriod)
NV_GETTER(uint32_t, getTopXItems, v->topXItems)
NV_GETTER(std::string, getLanguage, v->language)
NV_GETTER(int32_t, sendVirusAlerts, v->sendVirusAlerts)
NV_GETTER(int32_t, graywareScan, v->graywareScan)
NV_GETTER(uint32_t, quarantineSizeThreshold, v->quarantineSizeThreshold)
NV_GETTER(uint32_t, quarantineInterval, v->quarantineInterval)
NV_GETTER(int32_t, quarantineMassWorms, v->quarantineMassWorms)
#undef NV_GETTER

size_t CSettings::engineCount() const { return m_engines.get()->size(); }

std::shared_ptr<const EngineEntry> CSettings::engine(int32_t id) const {
  const std::shared_ptr<const EngineTable> engines = m_engines.get();
  const auto it = engines->find(id);
  if (it == engines->end()) {
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Entry not found for %d\n", id);
    return nullptr;
  }
  // Shares the table's ownership: the entry lives as long as the pointer.
  return std::shared_ptr<const EngineEntry>(engines, &it->second);
}

std::string CSettings::getNameById(int32_t id) const {
  const auto e = engine(id);
  if (e == nullptr) return id == kEngineIdSpamScanner ? "Norvane Spam Scanner" : "";
  return e->name;
}

int32_t CSettings::getEnginePriorityById(int32_t id) const {
  const auto e = engine(id);
  return e != nullptr ? e->priority : 0;
}

int32_t CSettings::getEngineStatus(int32_t id) const {
  const auto e = engine(id);
  return e != nullptr ? e->status : 1;
}

std::string CSettings::getEngineCustomSettings(int32_t id) const {
  const auto e = engine(id);
  return e != nullptr ? e->customSettings : std::string();
}

std::string CSettings::getEngineExcludedExtensions(int32_t id) const {
  const auto e = engine(id);
  return e != nullptr ? e->excludedExtensions : std::string();
}

void CSettings::dump(std::ostream* out) const {
  const std::shared_ptr<const Values> values = m_values.get();
  const std::shared_ptr<const EngineTable> engines = m_engines.get();
  const Values& v = *values;
  Line(out, "IP address = %s", v.ipAddress.c_str());
  Line(out, "Port number = %d", v.portNumber);
  Line(out, "Accept Connections from = %s", v.acceptConnections.c_str());
  Line(out, "Max Connections = %u", v.maxConnections);
  Line(out, "Max Connections Per Host = %u", v.maxConnectionsPerHost);
  Line(out, "Send Content Timeout = %u secs", v.sendTimeout);
  Line(out, "Receive Content Timeout = %u secs", v.recvTimeout);
  Line(out, "Keep Alive Timeout = %u secs", v.keepAliveTimeout);
  Line(out, "Message Deadline = %u secs", v.messageDeadline);
  Line(out, "Transfer Deadline = %u secs", v.transferDeadline);
  Line(out, "Minimum Transfer Rate = %u bytes/s", v.minTransferRate);
  Line(out, "Local Interaction Mode = %u", v.localInteractionMode);
  Line(out, "Scan Files Inside Archives = %s", OnOff(v.scanInsideArchives));
  Line(out, "Extensions to Scan Inside Archives = %s", v.archiveExtensions.c_str());
  Line(out, "Detect OLE-based documents inside archives = %s", OnOff(v.detectOleInArchives));
  Line(out, "Detect executable files inside archives = %s", OnOff(v.detectExeInArchives));
  Line(out, "Max Levels in Nested Archives = %d", v.maxNestedArchiveLevels);
  Line(out, "Suspect Over-Nested Archives = %s", v.suspectOverNestedArchives == 1 ? "Enabled" : "Disabled");
  Line(out, "Acceptable Unpacked Size = %u bytes", v.acceptableUnpackedSize);
  Line(out, "Suspect Password-Protected Archives = %s",
       v.suspectPasswordProtectedArchives == 1 ? "Enabled" : "Disabled");
  Line(out, "Extensions Allowed in Password-Protected Archives = %s", v.pwdArchiveAllowedExtensions.c_str());
  Line(out, "Scan Email Messages = %s", OnOff(v.scanEmailMessages));
  Line(out, "Extensions to Scan in Email Messages = %s", v.emailExtensions.c_str());
  Line(out, "Scan Email Message Headers = %u", static_cast<uint32_t>(v.scanEmailHeaders));
  Line(out, "Suspect Malformed Email Messages = %s", OnOff(v.suspectMalformedEmails));
  Line(out, "Suspect Partial Email Messages = %s", OnOff(v.suspectPartialEmails));
  Line(out, "Max Levels in Nested Messages = %d", v.maxNestedEmailLevels);
  Line(out, "Max Scan Timeout = %ld secs", static_cast<long>(v.maxScanTimeout));
  Line(out, "Notify When Databases Become Old = %u", v.notifyWhenDbOld);
  Line(out, "Notify When Databases Older Than = %u days", v.notifyWhenDbOlderThan);
  Line(out, "Action on Engine Malfunction = %s", v.actionOnEngineMalfunction == 0 ? "Send Error" : "Scan with available");
  Line(out, "CheckFilesInWhiteList = %u", v.checkFilesInWhiteList);
  Line(out, "Working Directory = %s", v.workingDirectory.c_str());
  Line(out, "Workdir Clean Interval = %u secs", v.workDirCleanInterval);
  Line(out, "Workdir Free Space Limit = %u MB", v.workDirFreeSpaceLimit);
  Line(out, "Quarantine Directory = %s", v.quarantineDirectory.c_str());
  Line(out, "Delete Quarantined Files Older Than = %u", v.quarantineInterval);
  Line(out, "Quarantine Size Threshold = %u MB", v.quarantineSizeThreshold);
  Line(out, "Quarantine Mass-Mailer Worms = %s", YesNo(v.quarantineMassWorms));
  Line(out, "Mass-Mailer Worm Keywords = %s", v.massWormKeywords.c_str());
  Line(out, "Max Number of Concurrent Transactions = %u", v.maxConcurrentTransactions);
  Line(out, "Pool Share per Peer = %u %%", v.poolSharePerPeer);
  Line(out, "Max number of RAR3 handles = %u", v.maxRar3Handles);
  Line(out, "Virus Alerting = %s", OnOff(v.sendVirusAlerts));
  Line(out, "Max Mailsize for Spam Scanner = %u bytes", v.maxSpamMailSize);
  Line(out, "Number of Spam Scanner Instances = %u", v.spamScannerInstances);
  Line(out, "Max Files to Scan Before Spam Scanner Reload = %u", v.maxFilesBeforeSpamScannerReload);
  Line(out, "Virus Statistics Time Period = %lu secs", static_cast<unsigned long>(v.virStatsPeriod));
  Line(out, "Items to Show in TopX Virus Statistics = %u", v.topXItems);
  if (!engines->empty()) {
    Line(out, "Scan Engines' Settings:");
    for (const auto& [id, e] : *engines) {
      Line(out, " ID       = %d", e.id);
      Line(out, " Name     = %s", e.name.c_str());
      Line(out, " Priority = %d", e.priority);
      Line(out, " Status   = %d", e.status);
      Line(out, " Custom   = %s", e.customSettings.c_str());
      Line(out, " ExclExts = %s", e.excludedExtensions.c_str());
    }
  }
  Line(out, "CSDKUseEngine = %u", v.csdkUseEngine);
  Line(out, "CSDKSpamDetection = %u", v.csdkSpamDetection);
  Line(out, "CSDKServerAddress = %s", v.csdkServerAddress.c_str());
  Line(out, "CSDKServerPort = %u", v.csdkServerPort);
  Line(out, "CSDKUri = %s", v.csdkUri.c_str());
  Line(out, "CSDKVodCacheSize = %u", v.csdkVodCacheSize);
  Line(out, "CSDKClassCacheSize = %u", v.csdkClassCacheSize);
  Line(out, "CSDKCacheDirectory = %s", v.csdkCacheDirectory.c_str());
  Line(out, "CSDKAdditionalParams = %s", v.csdkAdditionalParams.c_str());
  Line(out, "CSDKSpamClassMapping = %s", v.csdkSpamClassMapping.c_str());
  Line(out, "CSDKActionOnFailure = %u", v.csdkActionOnFailure);
  Line(out, "CSDKActionOnMediumVirusThreat = %u", v.csdkActionOnMediumVirusThreat);
  Line(out, "TrustedNetworks = %s", v.trustedNetworks.c_str());
  Line(out, "UseProxyServer = %s", YesNo(v.useProxyServer));
  Line(out, "ProxyServerAddress = %s", v.proxyServerAddress.c_str());
  Line(out, "ProxyServerPort = %u", v.proxyServerPort);
  Line(out, "ProxyAuthentication = %s", v.proxyAuthentication.c_str());
  Line(out, "ProxyUserName = %s", v.proxyUserName.c_str());
  Line(out, "ProxyUserDomain = %s", v.proxyUserDomain.c_str());
  Line(out, "GraywareScan = %s", YesNo(v.graywareScan));
  Line(out, "Continue if grayware found = %s", v.graywareScan > 1 ? "Yes" : "No");
}

}  // namespace nvavsd
