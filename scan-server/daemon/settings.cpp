#include "scan-server/daemon/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <variant>
#include <span>
#include <vector>

#include "foundation/alerts/noqueue/noqueue_alerts.h"
#include "foundation/text/strings.h"
#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "foundation/passwords/stored_password.h"
#include "scan-server/engines/engine_loading.h"
#include "scan-server/daemon/alerts.h"

namespace nvavsd {

CSettings* g_theSettings = nullptr;

namespace {

constexpr const char* kModule = "settings";
constexpr uint32_t kTextSize = 4096;

// What every setting falls back to.
const SettingsValues kDefaults;

std::string Oid(const char* suffix) { return std::string(kSettingsOid) + "." + suffix; }

enum class Unit { Plain, Hundredths, Kilobytes };

using IntField = std::variant<int32_t SettingsValues::*, uint32_t SettingsValues::*>;

// One integer setting: its OID suffix, the policy's unit, the field (which
// also holds its default) and its name in the trace.
struct IntSpec {
  const char* suffix;
  Unit unit;
  IntField field;
  const char* what;
};

int64_t DefaultOf(const IntField& f) {
  if (std::holds_alternative<int32_t SettingsValues::*>(f)) return kDefaults.*std::get<int32_t SettingsValues::*>(f);
  return kDefaults.*std::get<uint32_t SettingsValues::*>(f);
}

struct TextSpec {
  const char* suffix;
  std::string SettingsValues::*field;
  const char* what;
};

void StoreInt(SettingsValues& v, const IntField& f, int64_t value) {
  if (std::holds_alternative<int32_t SettingsValues::*>(f))
    v.*std::get<int32_t SettingsValues::*>(f) = static_cast<int32_t>(value);
  else
    v.*std::get<uint32_t SettingsValues::*>(f) = static_cast<uint32_t>(value);
}

int64_t Convert(Unit unit, int32_t value) {
  switch (unit) {
    case Unit::Hundredths:
      return value / 100;
    case Unit::Kilobytes:
      return static_cast<uint32_t>(static_cast<uint32_t>(value) * 1024u);
    default:
      return value;
  }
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
  NVTRACE(kModule, TRACE_INFO, 5, "%s\n", buf);
  if (out != nullptr) *out << buf << "\n";
}

const char* OnOff(int32_t v) { return v != 0 ? "Enabled" : "Disabled"; }
const char* YesNo(int32_t v) { return v != 0 ? "Yes" : "No"; }

}  // namespace

std::string decode_proxy_password(const std::string& stored) {
  std::string pw(Trimmed(stored, TrimSet::Ascii));
  if (pw.size() < 2 || pw[0] != '0' || (pw[1] != 'x' && pw[1] != 'X')) return pw;
  std::string hex = pw.substr(2);
  if (hex.size() % 2 != 0 || hex.size() < 16) return pw;
  std::fill(pw.begin(), pw.end(), '\0');
  pw.clear();
  if (hex.size() > 1024) return pw;
  std::vector<uint8_t> block;
  bool ok = true;
  auto nib = [&ok](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ok = false;
    return 0;
  };
  for (size_t i = 0; ok && i < hex.size(); i += 2) {
    int hi = nib(hex[i]);
    int lo = nib(hex[i + 1]);
    if (ok) block.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (ok) {
    std::string plain;
    if (DecryptPasswordA(block.data(), static_cast<uint32_t>(block.size()), plain)) pw = plain;
    std::fill(plain.begin(), plain.end(), '\0');
  }
  std::fill(block.begin(), block.end(), 0);
  std::fill(hex.begin(), hex.end(), '\0');
  return pw;
}

CSettings::CSettings(FPolicy* policy) : m_policy(policy) {
  NVTRACE(kModule, TRACE_INFO, 1, "CSettings::CSettings()\n");
}

CSettings::~CSettings() { NVTRACE(kModule, TRACE_INFO, 1, "CSettings::~CSettings()\n"); }

void CSettings::updateBasicSettings() {
  using V = SettingsValues;
  static const IntSpec ints[] = {
      {"40.50", Unit::Plain, &V::maxConcurrentTransactions, "max number of concurrent transactions"},
      {"25.15", Unit::Plain, &V::actionOnEngineMalfunction, "action on engine malfunction"},
      {"25.21", Unit::Plain, &V::maxNestedArchiveLevels, "max levels in nested archives"},
      {"25.27", Unit::Kilobytes, &V::acceptableUnpackedSize, "acceptable unpacked size"},
      {"40.60", Unit::Plain, &V::maxRar3Handles, "max number of RAR3 handles"},
      {"25.40", Unit::Hundredths, &V::maxScanTimeout, "max scan timeout"},
      {"25.20", Unit::Plain, &V::scanInsideArchives, "scan files inside archives"},
      {"25.22", Unit::Plain, &V::suspectOverNestedArchives, "suspect over-nested archives"},
      {"25.25", Unit::Plain, &V::suspectPasswordProtectedArchives, "suspect password-protected archives"},
  };
  static const IntSpec ints2[] = {
      {"25.28", Unit::Plain, &V::detectOleInArchives, "detect OLE-based documents inside archives"},
      {"25.29", Unit::Plain, &V::detectExeInArchives, "detect executable files inside archives"},
      {"25.31", Unit::Plain, &V::scanEmailMessages, "scan email messages"},
  };
  static const IntSpec ints3[] = {
      {"25.34", Unit::Plain, &V::scanEmailHeaders, "scan email message headers"},
      {"25.36", Unit::Plain, &V::suspectMalformedEmails, "suspect malformed email messages"},
      {"25.37", Unit::Plain, &V::suspectPartialEmails, "suspect partial email messages"},
      {"25.38", Unit::Plain, &V::maxNestedEmailLevels, "max levels in nested messages"},
      {"35.450", Unit::Kilobytes, &V::maxSpamMailSize, "max mailsize for spam scanner"},
      {"35.500", Unit::Plain, &V::spamScannerInstances, "number of spam scanner instances"},
      {"35.550", Unit::Plain, &V::maxFilesBeforeSpamScannerReload, "max files before spam scanner reload"},
      {"27.51", Unit::Plain, &V::notifyWhenDbOlderThan, "notify when databases older than"},
      {"27.50", Unit::Plain, &V::notifyWhenDbOld, "notify when databases become old"},
  };
  static const IntSpec ints4[] = {
      {"11.40", Unit::Plain, &V::maxConnections, "settingsMaxConnections"},
      {"11.41", Unit::Plain, &V::maxConnectionsPerHost, "settingsMaxConnectionsPerHost"},
      {"11.60", Unit::Hundredths, &V::sendTimeout, "send content timeout"},
      {"11.70", Unit::Hundredths, &V::recvTimeout, "receive content timeout"},
      {"11.80", Unit::Hundredths, &V::keepAliveTimeout, "keep alive timeout"},
      {"11.85", Unit::Hundredths, &V::messageDeadline, "message deadline"},
      {"11.75", Unit::Hundredths, &V::transferDeadline, "transfer deadline"},
      {"11.100", Unit::Plain, &V::localInteractionMode, "local interaction mode"},
      {"37.10", Unit::Plain, &V::csdkUseEngine, "CSDKUseEngine"},
  };
  static const TextSpec texts5[] = {
      {"37.600", &V::trustedNetworks, "TrustedNetworks"},
      {"37.110", &V::csdkServerAddress, "CSDKServerAddress"},
      {"37.130", &V::csdkUri, "CSDKUri"},
      {"37.160", &V::csdkCacheDirectory, "CSDKCacheDirectory"},
      {"37.170", &V::csdkAdditionalParams, "CSDKAdditionalParams"},
  };
  static const IntSpec ints6[] = {
      {"37.120", Unit::Plain, &V::csdkServerPort, "CSDKServerPort"},
      {"37.140", Unit::Plain, &V::csdkVodCacheSize, "CSDKVodCacheSize"},
      {"37.150", Unit::Plain, &V::csdkClassCacheSize, "CSDKClassCacheSize"},
  };
  static const IntSpec ints7[] = {
      {"37.180", Unit::Plain, &V::csdkActionOnFailure, "CSDKActionOnFailure"},
      {"37.185", Unit::Plain, &V::csdkActionOnMediumVirusThreat, "CSDKActionOnMediumVirusThreat"},
      {"37.175", Unit::Plain, &V::csdkSpamDetection, "CSDKSpamDetection"},
      {"38.100", Unit::Plain, &V::useProxyServer, "UseProxyServer"},
      {"38.120", Unit::Plain, &V::proxyServerPort, "ProxyServerPort"},
  };
  static const TextSpec texts8[] = {
      {"38.110", &V::proxyServerAddress, "ProxyServerAddress"},
      {"38.130", &V::proxyAuthentication, "ProxyAuthentication"},
      {"38.140", &V::proxyUserName, "ProxyUserName"},
      {"38.150", &V::proxyUserDomain, "ProxyUserDomain"},
  };
  static const IntSpec ints9[] = {
      {"28.10", Unit::Plain, &V::graywareScan, "GraywareScan"},
      {"25.50", Unit::Plain, &V::checkFilesInWhiteList, "CheckFilesInWhiteList"},
  };

  // Read into a copy without the lock; scans never wait on the policy.
  std::lock_guard<std::mutex> writer(m_writerLock);
  SettingsValues next = snapshot();
  std::vector<char> buf(kTextSize);
  auto readInts = [&](const IntSpec* specs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const IntSpec& s = specs[i];
      int32_t value = 0;
      int rc = m_policy != nullptr ? m_policy->getInt(Oid(s.suffix).c_str(), &value, 0) : -11;
      if (rc != 0) {
        NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read %s, use default\n", s.what);
        StoreInt(next, s.field, DefaultOf(s.field));
      } else {
        StoreInt(next, s.field, Convert(s.unit, value));
      }
    }
  };
  auto readText = [&](const char* suffix, std::string SettingsValues::*field, const char* what) {
    const std::string& fallback = kDefaults.*field;
    buf.assign(kTextSize, '\0');
    int rc = m_policy != nullptr
                 ? m_policy->getString(Oid(suffix).c_str(), buf.data(), kTextSize, fallback.c_str())
                 : -11;
    if (rc != 0) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read %s, use default\n", what);
      next.*field = fallback;
    } else {
      next.*field = buf.data();
    }
  };
  auto readTexts = [&](const TextSpec* specs, size_t n) {
    for (size_t i = 0; i < n; ++i) readText(specs[i].suffix, specs[i].field, specs[i].what);
  };
#define NV_COUNT(a) (sizeof(a) / sizeof((a)[0]))

  readInts(ints, NV_COUNT(ints));
  readText("25.30", &V::archiveExtensions, "extensions to scan inside archives");
  readText("25.39", &V::pwdArchiveAllowedExtensions, "extensions allowed in password-protected archives");
  readInts(ints2, NV_COUNT(ints2));
  readText("25.32", &V::emailExtensions, "extensions to scan in email messages");
  readInts(ints3, NV_COUNT(ints3));
  readText("11.30", &V::acceptConnections, "accept connections from");
  readInts(ints4, NV_COUNT(ints4));
  readTexts(texts5, NV_COUNT(texts5));
  readInts(ints6, NV_COUNT(ints6));
  readText("37.300", &V::csdkSpamClassMapping, "CSDKSpamClassMapping");
  readInts(ints7, NV_COUNT(ints7));
  readTexts(texts8, NV_COUNT(texts8));

  // Proxy password: "0x" and hexadecimal cipher text, or plain text.
  readText("38.160", &V::proxyUserPassword, "proxy password");
  next.proxyUserPassword = decode_proxy_password(next.proxyUserPassword);
  readInts(ints9, NV_COUNT(ints9));
#undef NV_COUNT
  WriteGuard guard(m_lock);
  m_v = std::move(next);
  m_generation.fetch_add(1, std::memory_order_release);
}

bool CSettings::readSettingsForScanning() {
  NVTRACE(kModule, TRACE_INFO, 1, "CSettings::readSettingsForScanning()\n");
  std::lock_guard<std::mutex> writer(m_writerLock);
  std::string oid = Oid("25.10");
  FPolicyTable table;
  int rc = m_policy != nullptr ? m_policy->getPolicy(oid.c_str(), table) : -11;
  const bool fetched = rc == 0;
  if (!fetched) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed getting the table %s with error %d\n", oid.c_str(), rc);
    // Entries already read stay. Without any, the built-in engines stand with
    // their defaults, as engine loading takes them.
    if (!m_engines.empty()) return false;
  }
  std::map<int32_t, std::unique_ptr<EngineEntry>> engines;
  uint32_t rows = 0, columns = 0;
  if (fetched) table.getTableDimensions(&rows, &columns);
  std::vector<char> buf(4096);
  size_t count = 0;
  const BuiltInEngineRow* builtIn = BuiltInEngineTable(&count);
  for (const BuiltInEngineRow& engine : std::span(builtIn, count)) {
    auto entry = std::make_unique<EngineEntry>();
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
      NVTRACE(kModule, TRACE_INFO, 1, "Engine '%s' (id:%ld) is NOT defined inside engines table\n", engine.name,
              static_cast<long>(engine.id));
    } else {
      NVTRACE(kModule, TRACE_INFO, 1, "Engine '%s' (id:%ld) is defined inside engines table at row:%d\n", engine.name,
              static_cast<long>(engine.id), row);
      uint32_t r = static_cast<uint32_t>(row);
      int32_t value = 0;
      if ((rc = table.getCellInt(r, 2, &value)) == 0)
        entry->priority = value;
      else
        NVTRACE(kModule, TRACE_ERROR, 1, "Failed getting the ScanEnginePriority cell with error %d\n", rc);
      if ((rc = table.getCellInt(r, 3, &value)) == 0)
        entry->status = value;
      else
        NVTRACE(kModule, TRACE_ERROR, 1, "Failed getting the ScanEngineStatus cell with error %d\n", rc);
      if ((rc = table.getCellString(r, 4, buf.data(), 4096)) == 0)
        entry->customSettings = buf.data();
      else
        NVTRACE(kModule, TRACE_ERROR, 1, "Failed getting the ScanEngineCustom cell with error %d\n", rc);
      if ((rc = table.getCellString(r, 5, buf.data(), 4096)) == 0)
        entry->excludedExtensions = buf.data();
      else
        NVTRACE(kModule, TRACE_ERROR, 1, "Failed getting the EngineExclExts cell with error %d\n", rc);
    }
    engines[engine.id] = std::move(entry);
  }
  WriteGuard guard(m_lock);
  m_engines.swap(engines);
  m_generation.fetch_add(1, std::memory_order_release);
  return fetched;
}

bool CSettings::updateDirectory(bool quarantine) {
  const char* suffix = quarantine ? "30.1" : "40.1";
  char buf[261] = {};
  int rc = m_policy != nullptr ? m_policy->getString(Oid(suffix).c_str(), buf, sizeof(buf), "") : -11;
  std::string current = quarantine ? getQuarantineDirectory() : getWorkingDirectory();
  std::string path;
  auto useTemporary = [&]() -> bool {
    path = TemporaryFolder();
    if (path.empty()) return false;
    NVTRACE(kModule, TRACE_INFO, 1,
            quarantine ? "Use system default folder for quarantine files %s\n"
                       : "Use system default folder for temporary files %s\n",
            path.c_str());
    return true;
  };
  if (rc != 0 || buf[0] == '\0') {
    if (!useTemporary()) return false;
  } else {
    NVTRACE(kModule, TRACE_INFO, 1,
            quarantine ? "Quarantine directory set in policy file as %s\n" : "workdir set in policy file as %s\n", buf);
    path = ResolvePolicyPath(buf);
  }
  if (!ExistingDirectory(path)) {
    NVTRACE(kModule, TRACE_ERROR, 1, "no such directory (%s)\n", path.c_str());
    if (!quarantine) noqueue::report_event(alerts::kWorkDirectoryMissing, path.c_str());
    if (!current.empty()) {
      NVTRACE(kModule, TRACE_INFO, 1,
              quarantine ? "Use current quarantine directory %s\n" : "Use current working directory %s\n",
              current.c_str());
      return true;
    }
    if (!useTemporary()) return false;
    if (!ExistingDirectory(path)) {
      NVTRACE(kModule, TRACE_ERROR, 1, "no such directory (%s)\n", path.c_str());
      if (!quarantine) noqueue::report_event(alerts::kWorkDirectoryMissing, path.c_str());
      return false;
    }
  }
  path = WithSeparator(path);
  store([&](SettingsValues& s) { (quarantine ? s.quarantineDirectory : s.workingDirectory) = path; });
  NVTRACE(kModule, TRACE_INFO, 1,
          quarantine ? "Quarantine directory changed to %s\n" : "Work directory changed to %s\n", path.c_str());
  return true;
}

bool CSettings::updateWorkingDirectory() { return updateDirectory(false); }
bool CSettings::updateQuarantineDirectory() { return updateDirectory(true); }

void CSettings::updateWorkDirCleanInterval() {
  int32_t v = 0;
  const int32_t fallback = static_cast<int32_t>(kDefaults.workDirCleanInterval * 100);  // hundredths
  uint32_t value = kDefaults.workDirCleanInterval;
  if (m_policy == nullptr || m_policy->getInt(Oid("40.2").c_str(), &v, fallback) != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read workdir clean interval, use default\n");
  else
    value = static_cast<uint32_t>(v / 100);
  store([&](SettingsValues& s) { s.workDirCleanInterval = value; });
}

void CSettings::updateWorkDirFreeSpaceLimit() {
  int32_t v = 0;
  const int32_t fallback = static_cast<int32_t>(kDefaults.workDirFreeSpaceLimit);
  uint32_t value = kDefaults.workDirFreeSpaceLimit;
  if (m_policy == nullptr || m_policy->getInt(Oid("40.3").c_str(), &v, fallback) != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read workdir free space limit, use default\n");
  else
    value = static_cast<uint32_t>(v);
  store([&](SettingsValues& s) { s.workDirFreeSpaceLimit = value; });
}

bool CSettings::updateIpAddress() {
  char buf[kTextSize] = {};
  std::string value;
  if (m_policy == nullptr || m_policy->getString(Oid("11.10").c_str(), buf, sizeof(buf), kDefaults.ipAddress.c_str()) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read ip address, use default\n");
    value = kDefaults.ipAddress;
  } else {
    value = buf;
  }
  bool changed = false;
  store([&](SettingsValues& s) {
    changed = value != s.ipAddress;
    s.ipAddress = value;
  });
  return changed;
}

bool CSettings::updatePortNumber() {
  int32_t v = 0;
  if (m_policy == nullptr || m_policy->getInt(Oid("11.20").c_str(), &v, kDefaults.portNumber) != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read port number, use default\n");
    v = kDefaults.portNumber;
  }
  bool changed = false;
  store([&](SettingsValues& s) {
    changed = v != s.portNumber;
    s.portNumber = v;
  });
  return changed;
}

void CSettings::updateQuarantineInterval() {
  int32_t v = 0;
  int rc = m_policy != nullptr ? m_policy->getInt(Oid("30.2").c_str(), &v, 0) : -11;
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "policy error %d\n", rc);
    v = 0;
  }
  store([&](SettingsValues& s) { s.quarantineInterval = static_cast<uint32_t>(v); });
}

void CSettings::updateQuarantineSizeThreshold() {
  int32_t v = 0;
  int rc = m_policy != nullptr ? m_policy->getInt(Oid("30.10").c_str(), &v, 0) : -11;
  if (rc != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "policy error %d\n", rc);
  else
    store([&](SettingsValues& s) { s.quarantineSizeThreshold = static_cast<uint32_t>(v); });
}

void CSettings::updateQuarantineMassWorms() {
  int32_t v = 0;
  int rc = m_policy != nullptr ? m_policy->getInt(Oid("30.20").c_str(), &v, 0) : -11;
  if (rc != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "policy error %d\n", rc);
  else
    store([&](SettingsValues& s) { s.quarantineMassWorms = v != 0 ? 1 : 0; });
  char buf[256] = {};
  rc = m_policy != nullptr ? m_policy->getString(Oid("30.21").c_str(), buf, sizeof(buf), "") : -11;
  if (rc != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "policy error %d\n", rc);
  else
    store([&](SettingsValues& s) { s.massWormKeywords = buf; });
}

bool CSettings::updateVirStatsSettings() {
  int32_t v = 0;
  uint32_t period = kDefaults.virStatsPeriod, top = kDefaults.topXItems;
  const int32_t fallbackPeriod = static_cast<int32_t>(kDefaults.virStatsPeriod * 100);  // hundredths
  if (m_policy == nullptr || m_policy->getInt(Oid("26.10").c_str(), &v, fallbackPeriod) != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read virus statistics time period, use default\n");
  else
    period = static_cast<uint32_t>(v / 100);
  if (m_policy == nullptr || m_policy->getInt(Oid("26.20").c_str(), &v, static_cast<int32_t>(kDefaults.topXItems)) != 0)
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to read items to show in TopX virus statistics, use default\n");
  else
    top = static_cast<uint32_t>(v);
  bool changed = false;
  store([&](SettingsValues& s) {
    changed = period != s.virStatsPeriod || top != s.topXItems;
    s.virStatsPeriod = period;
    s.topXItems = top;
  });
  return changed;
}

bool CSettings::updateSendVirusAlerts() {
  int32_t v = 0;
  int rc = m_policy != nullptr ? m_policy->getInt(Oid("40.200").c_str(), &v, 0) : -11;
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "policy error %d\n", rc);
    v = 0;
  }
  bool changed = false;
  store([&](SettingsValues& s) {
    changed = v != s.sendVirusAlerts;
    s.sendVirusAlerts = v;
  });
  return changed;
}

bool CSettings::updateLanguage() {
  char buf[5] = {};
  if (m_policy == nullptr || m_policy->getString(Oid("2").c_str(), buf, sizeof(buf), kDefaultLanguage) != 0) return false;
  store([&](SettingsValues& s) { s.language = buf; });
  return true;
}

void CSettings::store(const std::function<void(SettingsValues&)>& change) {
  std::lock_guard<std::mutex> writer(m_writerLock);
  WriteGuard guard(m_lock);
  change(m_v);
  m_generation.fetch_add(1, std::memory_order_release);
}

SettingsValues CSettings::snapshot() const {
  ReadGuard g(m_lock);
  return m_v;
}

#define NV_GETTER(type, name, expr) \
  type CSettings::name() const {    \
    ReadGuard g(m_lock);            \
    return expr;                    \
  }
NV_GETTER(std::string, getWorkingDirectory, m_v.workingDirectory)
NV_GETTER(uint32_t, getWorkDirCleanInterval, m_v.workDirCleanInterval)
NV_GETTER(uint32_t, getWorkDirFreeSpaceLimit, m_v.workDirFreeSpaceLimit)
NV_GETTER(int32_t, getActionOnEngineMalfunction, m_v.actionOnEngineMalfunction)
NV_GETTER(int32_t, getScanInsideArchives, m_v.scanInsideArchives)
NV_GETTER(std::string, getArchiveExtensions, m_v.archiveExtensions)
NV_GETTER(int32_t, getSuspectOverNestedArchives, m_v.suspectOverNestedArchives)
NV_GETTER(int32_t, getSuspectPasswordProtectedArchives, m_v.suspectPasswordProtectedArchives)
NV_GETTER(int32_t, getMaxNestedArchiveLevels, m_v.maxNestedArchiveLevels)
NV_GETTER(uint32_t, getAcceptableUnpackedSize, m_v.acceptableUnpackedSize)
NV_GETTER(std::string, getPwdArchiveAllowedExtensions, m_v.pwdArchiveAllowedExtensions)
NV_GETTER(int32_t, getScanEmailMessages, m_v.scanEmailMessages)
NV_GETTER(std::string, getEmailExtensions, m_v.emailExtensions)
NV_GETTER(uint32_t, getScanEmailHeaders, m_v.scanEmailHeaders)
NV_GETTER(int32_t, getSuspectMalformedEmails, m_v.suspectMalformedEmails)
NV_GETTER(int32_t, getSuspectPartialEmails, m_v.suspectPartialEmails)
NV_GETTER(int32_t, getMaxNestedEmailLevels, m_v.maxNestedEmailLevels)
NV_GETTER(uint32_t, getCheckFilesInWhiteList, m_v.checkFilesInWhiteList)
NV_GETTER(uint32_t, getMaxSpamMailSize, m_v.maxSpamMailSize)
NV_GETTER(uint32_t, getSpamScannerInstances, m_v.spamScannerInstances)
NV_GETTER(uint32_t, getMaxFilesBeforeSpamScannerReload, m_v.maxFilesBeforeSpamScannerReload)
NV_GETTER(uint32_t, getCSDKUseEngine, m_v.csdkUseEngine)
NV_GETTER(std::string, getTrustedNetworks, m_v.trustedNetworks)
NV_GETTER(std::string, getCSDKServerAddress, m_v.csdkServerAddress)
NV_GETTER(uint32_t, getCSDKServerPort, m_v.csdkServerPort)
NV_GETTER(std::string, getCSDKUri, m_v.csdkUri)
NV_GETTER(uint32_t, getCSDKVodCacheSize, m_v.csdkVodCacheSize)
NV_GETTER(uint32_t, getCSDKClassCacheSize, m_v.csdkClassCacheSize)
NV_GETTER(std::string, getCSDKCacheDirectory,
          m_v.csdkCacheDirectory.empty() ? m_v.workingDirectory : m_v.csdkCacheDirectory)
NV_GETTER(std::string, getCSDKAdditionalParams, m_v.csdkAdditionalParams)
NV_GETTER(std::string, getCSDKSpamClassMapping, m_v.csdkSpamClassMapping)
NV_GETTER(uint32_t, getCSDKActionOnFailure, m_v.csdkActionOnFailure)
NV_GETTER(uint32_t, getCSDKActionOnMediumVirusThreat, m_v.csdkActionOnMediumVirusThreat)
NV_GETTER(uint32_t, getCSDKSpamDetection, m_v.csdkSpamDetection)
NV_GETTER(int32_t, getUseProxyServer, m_v.useProxyServer)
NV_GETTER(std::string, getProxyServerAddress, m_v.proxyServerAddress)
NV_GETTER(uint32_t, getProxyServerPort, m_v.proxyServerPort)
NV_GETTER(std::string, getProxyAuthentication, m_v.proxyAuthentication)
NV_GETTER(std::string, getProxyUserName, m_v.proxyUserName)
NV_GETTER(std::string, getProxyUserDomain, m_v.proxyUserDomain)
NV_GETTER(std::string, getProxyUserPassword, m_v.proxyUserPassword)
NV_GETTER(int32_t, getMaxScanTimeout, m_v.maxScanTimeout)
NV_GETTER(uint32_t, getMaxConcurrentTransactions, m_v.maxConcurrentTransactions)
NV_GETTER(uint32_t, getMaxRar3Handles, m_v.maxRar3Handles)
NV_GETTER(uint32_t, getNotifyWhenDbOlderThan, m_v.notifyWhenDbOlderThan)
NV_GETTER(uint32_t, getNotifyWhenDbOld, m_v.notifyWhenDbOld)
NV_GETTER(uint32_t, getIpAddress, static_cast<uint32_t>(inet_addr(m_v.ipAddress.c_str())))
NV_GETTER(std::string, getIpAddressText, m_v.ipAddress)
NV_GETTER(uint16_t, getPortNumber, static_cast<uint16_t>(m_v.portNumber))
NV_GETTER(std::string, getAcceptConnections, m_v.acceptConnections)
NV_GETTER(uint32_t, getMaxConnections, m_v.maxConnections)
NV_GETTER(uint32_t, getMaxConnectionsPerHost, m_v.maxConnectionsPerHost)
NV_GETTER(uint32_t, getSendTimeout, m_v.sendTimeout)
NV_GETTER(uint32_t, getRecvTimeout, m_v.recvTimeout)
NV_GETTER(uint32_t, getKeepAliveTimeout, m_v.keepAliveTimeout)
NV_GETTER(uint16_t, getLocalInteractionMode, static_cast<uint16_t>(m_v.localInteractionMode))
NV_GETTER(std::string, getQuarantineDirectory, m_v.quarantineDirectory)
NV_GETTER(std::string, getMassWormKeywords, m_v.massWormKeywords)
NV_GETTER(uint32_t, getVirStatsPeriod, m_v.virStatsPeriod)
NV_GETTER(uint32_t, getTopXItems, m_v.topXItems)
NV_GETTER(std::string, getLanguage, m_v.language)
NV_GETTER(int32_t, sendVirusAlerts, m_v.sendVirusAlerts)
NV_GETTER(int32_t, graywareScan, m_v.graywareScan)
NV_GETTER(uint32_t, quarantineSizeThreshold, m_v.quarantineSizeThreshold)
NV_GETTER(uint32_t, quarantineInterval, m_v.quarantineInterval)
NV_GETTER(int32_t, quarantineMassWorms, m_v.quarantineMassWorms)
NV_GETTER(size_t, engineCount, m_engines.size())
#undef NV_GETTER

namespace {
void EntryNotFound(int32_t id) { NVTRACE(kModule, TRACE_ERROR, 1, "Entry not found for %d\n", id); }
}  // namespace

std::string CSettings::getNameById(int32_t id) const {
  ReadGuard g(m_lock);
  auto it = m_engines.find(id);
  if (it == m_engines.end()) {
    EntryNotFound(id);
    return id == 40001 ? "Norvane Spam Scanner" : "";
  }
  return it->second->name;
}

int32_t CSettings::getEnginePriorityById(int32_t id) const {
  ReadGuard g(m_lock);
  auto it = m_engines.find(id);
  if (it == m_engines.end()) {
    EntryNotFound(id);
    return 0;
  }
  return it->second->priority;
}

int32_t CSettings::getEngineStatus(int32_t id) const {
  ReadGuard g(m_lock);
  auto it = m_engines.find(id);
  if (it == m_engines.end()) {
    EntryNotFound(id);
    return 1;
  }
  return it->second->status;
}

std::string CSettings::getEngineCustomSettings(int32_t id) const {
  ReadGuard g(m_lock);
  auto it = m_engines.find(id);
  if (it == m_engines.end()) {
    EntryNotFound(id);
    return {};
  }
  return it->second->customSettings;
}

std::string CSettings::getEngineExcludedExtensions(int32_t id) const {
  ReadGuard g(m_lock);
  auto it = m_engines.find(id);
  if (it == m_engines.end()) {
    EntryNotFound(id);
    return {};
  }
  return it->second->excludedExtensions;
}

void CSettings::dump(std::ostream* out) const {
  ReadGuard g(m_lock);
  const SettingsValues& v = m_v;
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
  Line(out, "Max number of RAR3 handles = %u", v.maxRar3Handles);
  Line(out, "Virus Alerting = %s", OnOff(v.sendVirusAlerts));
  Line(out, "Max Mailsize for Spam Scanner = %u bytes", v.maxSpamMailSize);
  Line(out, "Number of Spam Scanner Instances = %u", v.spamScannerInstances);
  Line(out, "Max Files to Scan Before Spam Scanner Reload = %u", v.maxFilesBeforeSpamScannerReload);
  Line(out, "Virus Statistics Time Period = %lu secs", static_cast<unsigned long>(v.virStatsPeriod));
  Line(out, "Items to Show in TopX Virus Statistics = %u", v.topXItems);
  if (!m_engines.empty()) {
    Line(out, "Scan Engines' Settings:");
    for (const auto& [id, e] : m_engines) {
      Line(out, " ID       = %d", e->id);
      Line(out, " Name     = %s", e->name.c_str());
      Line(out, " Priority = %d", e->priority);
      Line(out, " Status   = %d", e->status);
      Line(out, " Custom   = %s", e->customSettings.c_str());
      Line(out, " ExclExts = %s", e->excludedExtensions.c_str());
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
