#include "foundation/settings/settings.h"

#include <cctype>
#include <cstring>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/settings/scan_server_port.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"

CSettings* g_theSettings = nullptr;

namespace {

constexpr const char* kModule = "";
constexpr const char* kOidBase = "1.3.6.1.4.1.6047.";
// UTF-8 needs at most three bytes per UTF-16 unit.
constexpr size_t kReadBufferBytes = CSettings::kReadBufferUnits * 3;

constexpr const char* kQuarantinePathOid = "20.1.100.50.20";
constexpr const char* kQuarantineCopyOid = "20.4.40.20";
constexpr const char* kScipErrorTableOid = "20.1.40.999";
constexpr const char* kDefaultQuarantine = ".\\quarantine";
constexpr const char* kDefaultTemp = ".\\temp";
constexpr int32_t kMinPollingInterval = 360000;  // hundredths of a second
constexpr const char* kProductKey = "SOFTWARE\\Quillet\\Norvane\\Velmoran";
constexpr const char* kVirusScanKey = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
constexpr size_t kInstallDirUnits = 291;

std::string FullOid(const char* suffix) { return std::string(kOidBase) + suffix; }

size_t Utf16Units(const char* text) { return plat::Utf8ToUtf16(text).size(); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// ---- the tables of single settings, in reading order ----

const std::vector<CSettings::SettingDesc>& CSettings::GeneralTable() {
  static const std::vector<SettingDesc> table = {
      {"20.1.100.10.10", "NotificationSenderAddress", &CSettings::m_NotificationSenderAddress, 0,
       kDefaultNotificationSender},
      {"20.1.300.30.100.50", "ManualScanAdminUserCredentials", &CSettings::m_ManualScanAdminUserCredentials, 0, ""},
      {"20.1.100.20.10", "InternalDomains", &CSettings::m_InternalDomains, 0, ""},
      {"20.1.100.20.20", "IntranetHosts", &CSettings::m_IntranetHosts, 0, ""},
      {"20.1.100.40.10", "FileListsTable", &CSettings::m_InternalDomains, 0, nullptr},
      {"20.1.100.40.20", "MessageTemplatesTable", &CSettings::m_InternalDomains, 0, nullptr},
      {kQuarantinePathOid, "QuarantineStoragePath", &CSettings::m_QuarantineStoragePath, 0, kDefaultQuarantine},
      {"20.1.100.50.40", "QuarantineSubdirFilesMaximumNumber", &CSettings::m_QuarantineSubdirFilesMaximumNumber, 1000,
       nullptr},
      {"20.1.100.50.50", "QuarantineSizeThreshold", &CSettings::m_QuarantineSizeThreshold, 200, nullptr},
      {"20.1.100.50.51", "QuarantinedItemsThreshold", &CSettings::m_QuarantinedItemsThreshold, 100000, nullptr},
      {"20.1.100.50.55", "NotifyWhenQuarantineThresholdIsReached",
       &CSettings::m_NotifyWhenQuarantineThresholdIsReached, 3, nullptr},
      {"20.1.100.50.120", "ReturnedQuarantineMessageTemplate", &CSettings::m_ReturnedQuarantineMessageTemplate, 0,
       "Default Released Quarantine Message"},
      {"20.1.100.50.200", "AutomaticallyProcessUnsafeMessages", &CSettings::m_AutomaticallyProcessUnsafeMessages, 480,
       nullptr},
      {"20.1.100.50.210", "MaxAttemptsProcessUnsafeMessages", &CSettings::m_MaxAttemptsProcessUnsafeMessages, 3,
       nullptr},
      {"20.1.100.50.215", "FinalActionOnUnsafeMessages", &CSettings::m_FinalActionOnUnsafeMessages, 1, nullptr},
      {"20.1.100.50.300", "QuarantineLogDirectory", &CSettings::m_QuarantineLogDirectory, 0, ".\\log"},
      {"20.1.100.50.320", "NumRotatedQuarantineLogs", &CSettings::m_NumRotatedQuarantineLogs, 8, nullptr},
      {"20.1.100.70.10", "TalmireAddress", &CSettings::m_TalmireAddress, 0, "127.0.0.1"},
      {"20.1.100.70.20", "TalmirePort", &CSettings::m_TalmirePort, kDefaultScanServerPort, nullptr},
      {"20.1.100.70.30", "SCIPLocalInteractionMode", &CSettings::m_SCIPLocalInteractionMode, 1, nullptr},
      {"20.1.100.70.40", "SCIPMaxSizeInMemoryData", &CSettings::m_SCIPMaxSizeInMemoryData, 1024, nullptr},
      {"20.1.100.70.50", "SCIPRestoreConnectionInterval", &CSettings::m_SCIPRestoreConnectionInterval, 600, nullptr},
      {"20.1.100.70.60", "SCIPConnectionTimeout", &CSettings::m_SCIPConnectionTimeout, 900, nullptr},
      {"20.1.100.70.70", "SCIPWorkingDirectory", &CSettings::m_SCIPWorkingDirectory, 0, kDefaultTemp},
      {"20.1.100.100.10", "NewFolderPollingInterval", &CSettings::m_NewFolderPollingInterval, kMinPollingInterval,
       nullptr},
  };
  return table;
}

#define NV_SCAN_TABLE(P, Cls, ARCHIVE, FTR)                                                                  \
  {"20.1.300." P ".20.10", #Cls "VirusScanMailboxes", &CSettings::m_##Cls##VirusScanMailboxes, 1, nullptr},       \
      {"20.1.300." P ".20.20", #Cls "VirusScanIncludedMailboxesTable",                                            \
       &CSettings::m_##Cls##VirusScanIncludedMailboxesTable, 0, nullptr},                                         \
      {"20.1.300." P ".20.30", #Cls "VirusScanExcludedMailboxesTable",                                            \
       &CSettings::m_##Cls##VirusScanExcludedMailboxesTable, 0, nullptr},                                         \
      {"20.1.300." P ".20.40", #Cls "VirusScanPublicFolders", &CSettings::m_##Cls##VirusScanPublicFolders, 1,    \
       nullptr},                                                                                                  \
      {"20.1.300." P ".20.50", #Cls "VirusScanIncludedFoldersTable",                                              \
       &CSettings::m_##Cls##VirusScanIncludedFoldersTable, 0, nullptr},                                           \
      {"20.1.300." P ".20.60", #Cls "VirusScanExcludedFoldersTable",                                              \
       &CSettings::m_##Cls##VirusScanExcludedFoldersTable, 0, nullptr},                                           \
      {"20.1.300." P ".20.70", #Cls "VirusScanMessageBody", &CSettings::m_##Cls##VirusScanMessageBody, 1,        \
       nullptr},                                                                                                  \
      {"20.1.300." P ".20.80", #Cls "VirusScanAttachmentsList", &CSettings::m_##Cls##VirusScanAttachmentsList, 0, \
       "Unsafe Files"},                                                                                           \
      {"20.1.300." P ".20.90", #Cls "VirusScanExcludedAttachmentsList",                                           \
       &CSettings::m_##Cls##VirusScanExcludedAttachmentsList, 0, ""},                                             \
      {"20.1.300." P ".20.300", #Cls "VirusScanDisinfection", &CSettings::m_##Cls##VirusScanDisinfection, 1,     \
       nullptr},                                                                                                  \
      {"20.1.300." P ".20.320", #Cls "VirusScanQuarantineInfected",                                               \
       &CSettings::m_##Cls##VirusScanQuarantineInfected, 1, nullptr},                                             \
      {"20.1.300." P ".20.330", #Cls "VirusScanQuarantineExcludedList",                                           \
       &CSettings::m_##Cls##VirusScanQuarantineExcludedList, 0, "Mass-Mailer Worms"},                             \
      {"20.1.300." P ".20.340", #Cls "VirusScanReplacementTextTemplate",                                          \
       &CSettings::m_##Cls##VirusScanReplacementTextTemplate, 0, "Default Replacement Text"},                     \
      {"20.1.300." P ".30.10", #Cls "VirusScanInsideArchive", &CSettings::m_##Cls##VirusScanInsideArchive,       \
       ARCHIVE, nullptr},                                                                                         \
      {"20.1.300." P ".30.20", #Cls "VirusScanInsideArchiveList", &CSettings::m_##Cls##VirusScanInsideArchiveList, \
       0, "Unsafe Files"},                                                                                        \
      {"20.1.300." P ".30.30", #Cls "VirusScanInsideArchiveExcludedList",                                         \
       &CSettings::m_##Cls##VirusScanInsideArchiveExcludedList, 0, ""},                                           \
      {"20.1.300." P ".30.40", #Cls "MaxArchiveNestedLevel", &CSettings::m_##Cls##MaxArchiveNestedLevel, 3,      \
       nullptr},                                                                                                  \
      {"20.1.300." P ".30.50", #Cls "ActionOnArchivesExceededNestLevels",                                         \
       &CSettings::m_##Cls##ActionOnArchivesExceededNestLevels, 1, nullptr},                                      \
      {"20.1.300." P ".30.60", #Cls "ActionOnPwdProtectedArchives",                                               \
       &CSettings::m_##Cls##ActionOnPwdProtectedArchives, 1, nullptr},                                            \
      {"20.1.300." P ".30.150", #Cls "QuarantineDroppedArchives", &CSettings::m_##Cls##QuarantineDroppedArchives, \
       1, nullptr},                                                                                               \
  {                                                                                                               \
    "20.1.300." P ".90.10", #Cls "UseFileTypeRecognition", &CSettings::m_##Cls##UseFileTypeRecognition, FTR,     \
        nullptr                                                                                                   \
  }

const std::vector<CSettings::SettingDesc>& CSettings::RealtimeTable() {
  static const std::vector<SettingDesc> table = {
      {"20.1.300.10.1.40", "RealtimeScanAgeLimit", &CSettings::m_RealtimeScanAgeLimit, 1, nullptr},
      {"20.1.300.10.1.100", "RealtimeScanTimeout", &CSettings::m_RealtimeScanTimeout, 180, nullptr},
      NV_SCAN_TABLE("10", Realtime, 0, 0),
  };
  return table;
}

const std::vector<CSettings::SettingDesc>& CSettings::BackgroundTable() {
  static const std::vector<SettingDesc> table = {
      {"20.1.300.20.1.2", "BackgroundScan", &CSettings::m_BackgroundScan, 0, nullptr},
      {"20.1.300.20.20.100", "BackgroundVirusScanHeuristic", &CSettings::m_BackgroundVirusScanHeuristic, 0, nullptr},
      {"20.1.300.20.1.3", "BackgroundScanAttachmentMessagesOnly", &CSettings::m_BackgroundScanAttachmentMessagesOnly,
       0, nullptr},
      {"20.1.300.20.1.30", "BackgroundScanOnlyUnscanned", &CSettings::m_BackgroundScanOnlyUnscanned, 0, nullptr},
      {"20.1.300.20.1.40", "BackgroundScanAgeLimit", &CSettings::m_BackgroundScanAgeLimit, 0, nullptr},
      NV_SCAN_TABLE("20", Background, 1, 1),
  };
  return table;
}

#undef NV_SCAN_TABLE

// ---- life ----

CSettings::CSettings(NvmaConnection* session) : m_session(session) {
  m_lock = new (std::nothrow) NvCriticalSection();
  m_readBuffer.assign(kReadBufferBytes, 0);
  read_scip_error_handling(true);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::CSettings()\n");
}

CSettings::~CSettings() {
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::~CSettings()\n");
  m_FileListsTable.clear();
  delete m_lock;
  m_lock = nullptr;
  m_session = nullptr;
  m_readErrorCallback = nullptr;
}

void CSettings::setSession(NvmaConnection* session) {
  FLockGuard guard(m_lock);
  m_session = session;
}

void CSettings::setReadErrorCallback(ReadErrorCallback callback) {
  FLockGuard guard(m_lock);
  m_readErrorCallback = std::move(callback);
}

// ---- single reads ----

bool CSettings::reportReadError(const char* oid, int32_t error) {
  if (!m_readErrorCallback || error == 0) return true;
  if (!handle()) return false;
  NVTRACE(kModule, TRACE_ERROR, 1, "Failed reading the policy (%s) with error: %d\n", oid, error);
  m_readErrorCallback(oid, error);
  return false;
}

int32_t CSettings::readBuffer(const char* oid, const char* defaultText) {
  m_readBuffer[0] = 0;
  int32_t rc = ZbpGetPolicyStringW(handle(), oid, m_readBuffer.data(), static_cast<uint32_t>(m_readBuffer.size()),
                                   defaultText);
  // A text longer than the buffer's UTF-16 units did not fit.
  if (rc == ZBP_OK && Utf16Units(m_readBuffer.data()) >= kReadBufferUnits) rc = ZBP_E_BUFFER;
  return rc;
}

void CSettings::readString(const char* oid, std::string& member, const std::string& defaultText) {
  member = defaultText;
  int32_t rc = readBuffer(oid, defaultText.c_str());
  if (reportReadError(oid, rc)) member = m_readBuffer.data();
}

void CSettings::readString8Default(const char* oid, std::string& member, const char* defaultText) {
  readString(oid, member, defaultText ? defaultText : "");
}

void CSettings::readInt(const char* oid, int32_t& member, int32_t defaultValue) {
  int32_t value = defaultValue;
  int32_t rc = ZbpGetPolicyInt(handle(), oid, &value, defaultValue);
  member = reportReadError(oid, rc) ? value : defaultValue;
}

void CSettings::readGroupFlag(const char* oid, bool& member, bool defaultValue) {
  int32_t value = defaultValue ? 1 : 0;
  int32_t rc = ZbpGetPolicyInt(handle(), oid, &value, value);
  member = reportReadError(oid, rc) ? value != 0 : defaultValue;
}

void CSettings::readMatchlist(const char* oid, CMatchlistEntry& member, const char* defaultName) {
  std::string name;
  readString(oid, name, defaultName ? defaultName : "");
  auto found = m_FileListsTable.find(name);
  member = found ? *found : CMatchlistEntry();
}

void CSettings::readTemplate(const char* oid, CTemplateEntry& member, const char* defaultName) {
  std::string name;
  readString(oid, name, defaultName ? defaultName : "");
  auto found = m_MessageTemplatesTable.find(name);
  member = found ? *found : CTemplateEntry();
}

void CSettings::readGroupTemplate(const char* oid, CTemplateEntry& member, const char* defaultName) {
  std::string name;
  readString8Default(oid, name, defaultName);
  auto found = m_MessageTemplatesTable.find(name);
  member = found ? *found : CTemplateEntry();
}

void CSettings::readTableCellInt(ZbPolicyVar table, uint32_t row, uint32_t column, int32_t& value,
                                 int32_t defaultValue) {
  int32_t rc = ZbpGetCellInt(table, row, column, &value);
  if (rc != ZBP_OK) {
    value = defaultValue;
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(row), static_cast<int>(column), rc);
  }
}

int32_t CSettings::readCellString(ZbPolicyVar table, uint32_t row, uint32_t column, uint32_t units) {
  m_readBuffer[0] = 0;
  m_readBuffer.back() = 0;
  int32_t rc = ZbpGetCellStringW(table, row, column, m_readBuffer.data(), static_cast<uint32_t>(m_readBuffer.size()));
  if (rc == ZBP_OK && Utf16Units(m_readBuffer.data()) >= units) rc = ZBP_E_BUFFER;
  return rc;
}

void CSettings::readSetting(const SettingDesc& d) {
  const std::string oid = FullOid(d.oid);
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, int32_t CSettings::*>)
          readInt(oid.c_str(), this->*member, d.defaultInt);
        else if constexpr (std::is_same_v<M, std::string CSettings::*>)
          readString(oid.c_str(), this->*member, d.defaultText ? d.defaultText : "");
        else if constexpr (std::is_same_v<M, CMatchlistEntry CSettings::*>)
          readMatchlist(oid.c_str(), this->*member, d.defaultText);
        else if constexpr (std::is_same_v<M, CTemplateEntry CSettings::*>)
          readTemplate(oid.c_str(), this->*member, d.defaultText);
        else if constexpr (std::is_same_v<M, CMailboxTable CSettings::*>)
          get_mailboxes_table(oid.c_str(), this->*member);
        else
          get_folders_table(oid.c_str(), this->*member);
      },
      d.member);
}

// ---- reading ----

bool CSettings::read(bool generalOnly) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::read()\n");
  if (!m_session) {
    NVTRACE(kModule, TRACE_ERROR, 1, "m_session is NULL\n");
    return false;
  }
  if (!handle()) {
    NVTRACE(kModule, TRACE_ERROR, 1, "*m_session is NULL, firstReadDone=%d\n", firstReadDone ? 1 : 0);
    if (firstReadDone) return false;
  }
  firstReadDone = true;
  read_scip_error_handling(false);

  for (const auto& d : GeneralTable()) {
    const std::string name = d.name;
    const std::string oid = FullOid(d.oid);
    if (name == "FileListsTable") {
      get_matchlists_table(oid.c_str(), m_FileListsTable);
    } else if (name == "MessageTemplatesTable") {
      get_templates_table(oid.c_str(), m_MessageTemplatesTable);
    } else if (name == "QuarantineStoragePath") {
      readQuarantineDir();
    } else if (name == "SCIPWorkingDirectory") {
      readString(oid.c_str(), m_SCIPWorkingDirectory, kDefaultTemp);
      m_SCIPWorkingDirectory = resolveInstallPath(m_SCIPWorkingDirectory, kDefaultTemp);
    } else if (name == "NewFolderPollingInterval") {
      int32_t value = 0;
      readInt(oid.c_str(), value, kMinPollingInterval);
      if (value != 0 && value < kMinPollingInterval) value = kMinPollingInterval;
      m_NewFolderPollingInterval = value / 100;
    } else {
      readSetting(d);
    }
  }
  if (generalOnly) return true;

  for (const auto& d : RealtimeTable()) readSetting(d);
  for (const auto& d : BackgroundTable()) readSetting(d);

  bool ok = true;
  readGraySettings(m_realtimeGraySettings, "20.1.300.10.50", ok);
  if (!ok) return false;
  readGraySettings(m_backgroundGraySettings, "20.1.300.20.50", ok);
  if (!ok) return false;

  OutbreakSettings* outbreak = new (std::nothrow) OutbreakSettings();
  m_outbreakSettings = outbreak;
  if (!outbreak) return false;
  outbreak->m_InfectionsLimit = 0;
  outbreak->m_IntervalTime = 180000;
  outbreak->m_Notify = true;
  outbreak->m_NotifyCustom = false;
  outbreak->m_Subject = "Virus Outbreak Notification";
  outbreak->m_Body =
      "There is a possible virus outbreak. The virus outbreak trigger has been activated. $INFECTIONS-FOUND "
      "infections have been detected within $INTERVAL-TIME. The product is configured to notify you when the "
      "number of found infections exceeds $INFECTIONS-LIMIT.";
  return true;
}

void CSettings::readGraySettings(GrayHolder& holder, const char* base, bool& ok) {
  auto* group = new (std::nothrow) StorageGraywareScanningSettings();
  holder = group;
  if (!group) {
    ok = false;
    return;
  }
  const std::string b = FullOid(base);
  readGroupFlag((b + ".10").c_str(), group->m_Enabled, false);
  readInt((b + ".100").c_str(), group->m_Action, 1);
  readMatchlist((b + ".110").c_str(), group->m_GraywareExclusionList, "");
  readGroupFlag((b + ".120").c_str(), group->m_Quarantine, true);
  readMatchlist((b + ".130").c_str(), group->m_DoNotQuarantineList, "");
  readGroupTemplate((b + ".200").c_str(), group->m_Replacement, "Default Replacement Text");
}

void CSettings::readQuarantineDir() {
  if (!m_session) return;
  const std::string oid = FullOid(kQuarantinePathOid);
  std::string value;
  readString(oid.c_str(), value, kDefaultQuarantine);
  if (m_quarantineDirAbsolute.empty() || value != m_QuarantineStoragePath) {
    m_QuarantineStoragePath = value;
    m_quarantineDirAbsolute = resolveInstallPath(value, kDefaultQuarantine);
  }
  readString(FullOid(kQuarantineCopyOid).c_str(), m_quarantineDirCopy, kDefaultQuarantine);
}

std::string CSettings::resolveInstallPath(const std::string& given, const char* defaultPath) {
  std::string path = given.empty() ? std::string(defaultPath ? defaultPath : "") : given;
  bool absolute = false;
  if (!given.empty() && path.size() > 1) {
    if (IsSeparator(path[0]) && (IsSeparator(path[1]) || path[0] == '/'))
      absolute = true;  // \\server\share, //server/share, or a path from the root
    else if (path[0] == '/')
      absolute = true;
    else
      absolute = std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
  }
  if (absolute) return path;

  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kProductKey, key) != ERROR_SUCCESS) return path;
  DWORD type = 0;
  if (key.QueryValue("InstallationDirectory", &type, nullptr) != ERROR_SUCCESS || type != plat::reg::REG_SZ)
    return path;
  std::string dir;
  if (key.GetString("InstallationDirectory", dir) != ERROR_SUCCESS || dir.empty()) return path;
  if (plat::Utf8ToUtf16(dir).size() >= kInstallDirUnits) return path;

  while (!dir.empty() && IsSeparator(dir.back())) dir.pop_back();
  size_t start = 0;
  while (start < path.size()) {
    if (IsSeparator(path[start]))
      ++start;
    else if (path[start] == '.' && start + 1 < path.size() && IsSeparator(path[start + 1]))
      ++start;
    else
      break;
  }
  std::string rest = path.substr(start);
  while (!rest.empty() && IsSeparator(rest.back())) rest.pop_back();
  return rest.empty() ? dir : dir + "\\" + rest;
}

bool CSettings::read_scip_error_handling(bool defaultsOnly) {
  FLockGuard guard(m_lock);
  if (defaultsOnly) {
    m_SrcErrorActionTable = CSettings::kDefaultScipActions;
    return true;
  }
  if (!m_session) return false;
  const std::string oid = FullOid(kScipErrorTableOid);
  ZbPolicyVar table = nullptr;
  int32_t rc = ZbpGetPolicy(handle(), oid.c_str(), &table);
  if (!reportReadError(oid.c_str(), rc)) return false;
  std::array<int32_t, 6> codes{};
  for (uint32_t i = 0; i < codes.size(); ++i) {
    int32_t value = 0;
    readTableCellInt(table, 2, 2 + i, value, CSettings::kDefaultScipActions[i]);
    codes[i] = (value == 1 || value == 2) ? value : 0;
  }
  if (table) ZbpClose(table);
  NVTRACE(kModule, TRACE_INFO, 3, "m_SrcErrorActionTable : %1d %1d %1d %1d %1d (%1d)\n", codes[0], codes[1], codes[2],
          codes[3], codes[4], codes[5]);
  m_SrcErrorActionTable = codes;
  return true;
}

// ---- tables ----

ZbPolicyVar CSettings::openTable(const char* oid, uint32_t& rows) {
  rows = 0;
  if (!m_session) return nullptr;
  ZbPolicyVar var = nullptr;
  if (!reportReadError(oid, ZbpGetPolicy(handle(), oid, &var)) || !var) return nullptr;
  uint32_t columns = 0;
  if (!reportReadError(oid, ZbpGetTableDimensions(var, &rows, &columns))) {
    ZbpClose(var);
    return nullptr;
  }
  return var;
}

void CSettings::get_matchlists_table(const char* oid, CMatchlistTable& table) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::get_matchlists_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  for (uint32_t row = 0; row < rows; ++row) {
    auto entry = std::make_unique<CMatchlistEntry>();
    int32_t active = 1;
    int32_t rc = ZbpGetCellInt(var, row, 0, &active);
    if (rc != ZBP_OK) {
      active = 1;
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the Active cell with error: %d. Default value is assigned.\n", rc);
    }
    entry->m_active = active != 0;
    rc = readCellString(var, row, 1, kReadBufferUnits);
    if (rc != ZBP_OK || m_readBuffer[0] == 0) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the Name cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->m_name = m_readBuffer.data();
    int32_t type = 0;
    rc = ZbpGetCellInt(var, row, 2, &type);
    if (rc != ZBP_OK) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the Type cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->m_type = static_cast<uint32_t>(type);
    rc = readCellString(var, row, 3, kReadBufferUnits);
    if (rc != ZBP_OK || m_readBuffer[0] == 0) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the Filter cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->m_filter = m_readBuffer.data();
    if (entry->m_type == 1 && entry->m_filter.find('\n') == std::string::npos) entry->m_filter += '\n';
    table.add(std::move(entry));
  }
  ZbpClose(var);
  table.dump();
}

void CSettings::get_templates_table(const char* oid, CTemplateTable& table) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::get_templates_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  for (uint32_t row = 0; row < rows; ++row) {
    auto entry = std::make_unique<CTemplateEntry>();
    int32_t active = 1;
    int32_t rc = ZbpGetCellInt(var, row, 0, &active);
    if (rc != ZBP_OK) {
      active = 1;
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the Active cell with error: %d. Default value is assigned.\n", rc);
    }
    entry->m_active = active != 0;
    std::string* fields[3] = {&entry->m_name, &entry->m_subject, &entry->m_body};
    static const char* const kCells[3] = {"Name", "Subject", "Body"};
    bool complete = true;
    for (uint32_t i = 0; i < 3 && complete; ++i) {
      rc = readCellString(var, row, 1 + i, kReadBufferUnits);
      if (rc != ZBP_OK || m_readBuffer[0] == 0) {
        NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the %s cell with error: %d. Entry skipped.\n", kCells[i], rc);
        complete = false;
      } else {
        *fields[i] = m_readBuffer.data();
      }
    }
    if (complete) table.add(std::move(entry));
  }
  ZbpClose(var);
  table.dump();
}

void CSettings::get_mailboxes_table(const char* oid, CMailboxTable& table) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::get_mailboxes_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  for (uint32_t row = 0; row < rows; ++row) {
    auto entry = std::make_unique<CMailboxEntry>();
    int32_t rc = readCellString(var, row, 0, kReadBufferUnits);
    if (rc != ZBP_OK || m_readBuffer[0] == 0) {
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the mailbox_name cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->setName(m_readBuffer.data());
    table.add(std::move(entry));
  }
  ZbpClose(var);
}

void CSettings::get_folders_table(const char* oid, CFolderTable& table) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::get_folders_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  for (uint32_t row = 0; row < rows; ++row) {
    int32_t rc = readCellString(var, row, 0, kReadBufferUnits - 1);
    if (rc != ZBP_OK) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed reading the cell with error: %d\n", rc);
      continue;
    }
    std::string name = m_readBuffer.data();
    if (!update_pubfolder_orthography(name)) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed in update_pubfolder_orthography\n");
      continue;
    }
    auto entry = std::make_unique<CFolderEntry>();
    entry->setName(std::move(name));
    int32_t recursive = 0;
    rc = ZbpGetCellInt(var, row, 1, &recursive);
    if (rc != ZBP_OK) {
      recursive = 0;
      NVTRACE(kModule, TRACE_WARNING, 2,
              "Failed reading include subfolders cell with error: %d. Default value is assigned.\n", rc);
    }
    entry->m_include_subfolders = recursive != 0;
    table.add(std::move(entry));
  }
  ZbpClose(var);
}

void CSettings::get_servers_pool(const char* oid, std::string& out) {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::get_servers_pool()\n");
  out.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  for (uint32_t row = 0; row < rows; ++row) {
    int32_t rc = readCellString(var, row, 1, kReadBufferUnits);
    if (rc != ZBP_OK) {
      NVTRACE(kModule, TRACE_ERROR, 1, "Failed reading the cell (server address) with error: %d\n", rc);
      continue;
    }
    if (m_readBuffer[0] == 0) continue;
    std::string address = m_readBuffer.data();
    int32_t port = kDefaultScanServerPort;
    rc = ZbpGetCellInt(var, row, 2, &port);
    if (rc != ZBP_OK) {
      port = kDefaultScanServerPort;
      NVTRACE(kModule, TRACE_WARNING, 2, "Failed reading the cell (server port) with error: %d\n", rc);
    }
    if (!out.empty()) out += ", ";
    out += address + ":" + std::to_string(port);
  }
  NVTRACE(kModule, TRACE_INFO, 3, "oid: %s, value: '%s'\n", oid, out.c_str());
  ZbpClose(var);
}

// ---- registry and private copy ----

void CSettings::updateMSEregistry(bool raiseAlert) {
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::updateMSEregistry()\n");
  if (!NvIsExchangeISInstalled()) {
    NVTRACE(kModule, TRACE_INFO, 3, "VSAPI registry updating was skipped.\n");
    return;
  }
  bool ok = false;
  {
    FLockGuard guard(m_lock);
    plat::reg::Key key;
    LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVirusScanKey, key);
    if (rc != ERROR_SUCCESS) rc = plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVirusScanKey, key);
    if (rc != ERROR_SUCCESS) {
      NVTRACE(kModule, TRACE_ERROR, 1, "RegCreateKeyEx(VirusScan) Failed : %u\n", static_cast<unsigned>(rc));
    } else {
      const std::pair<const char*, DWORD> values[] = {
          {"OnAccessScanningRollingLowerAgeLimit", static_cast<DWORD>(m_RealtimeScanAgeLimit) * 3600u},
          {"ScanTimeout", static_cast<DWORD>(m_RealtimeScanTimeout)},
          {"ReloadNow", 1u}};
      ok = true;
      for (const auto& [name, value] : values) {
        NVTRACE(kModule, TRACE_INFO, 3, "SetRegNumericValue(%s,%u)\n", name, static_cast<unsigned>(value));
        if (key.SetDword(name, value) != ERROR_SUCCESS) {
          ok = false;
          break;
        }
      }
      if (ok) NVTRACE(kModule, TRACE_INFO, 3, "Settings written to registry.\n");
    }
  }
  if (!ok) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Failed to update MSE Registry with new settings...\n");
    return;
  }
  NVTRACE(kModule, TRACE_INFO, 3, "VSAPI registry updated with new settings.\n");
  if (raiseAlert) report_event(service_alerts::kVirusScanRegistryUpdated, "VSAPI registry updated with new settings.");
}

void CSettings::writeQuarantineDirCopy() {
  FLockGuard guard(m_lock);
  m_quarantineDirCopy = m_quarantineDirAbsolute;
  if (!m_session) return;
  const std::string oid = FullOid(kQuarantineCopyOid);
  int32_t rc = ZbpSetPolicyStringW(handle(), oid.c_str(), m_quarantineDirCopy.c_str());
  if (rc != ZBP_OK) NVTRACE(kModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", oid.c_str(), rc);
}

// ---- dump ----

void CSettings::StorageGraywareScanningSettings::Dump() const {
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::StorageGraywareScanningSettings::Dump()\n");
  NVTRACE(kModule, TRACE_INFO, 3, "Enabled: %d\n", m_Enabled ? 1 : 0);
  NVTRACE(kModule, TRACE_INFO, 3, "Action: %d\n", m_Action);
  NVTRACE(kModule, TRACE_INFO, 3, "Grayware Exclusion List: %s", m_GraywareExclusionList.DumpLine().c_str());
  NVTRACE(kModule, TRACE_INFO, 3, "Quarantine: %d\n", m_Quarantine ? 1 : 0);
  NVTRACE(kModule, TRACE_INFO, 3, "Do Not Quarantine These Grayware: %s", m_DoNotQuarantineList.DumpLine().c_str());
  NVTRACE(kModule, TRACE_INFO, 3, "Replacement: %s", m_Replacement.DumpLine().c_str());
}

void CSettings::dump() {
  FLockGuard guard(m_lock);
  NVTRACE(kModule, TRACE_INFO, 3, "CSettings::dump()\n");
  NVTRACE(kModule, TRACE_INFO, 3, "------\n");
  NVTRACE(kModule, TRACE_INFO, 3, "m_realtimeGraySettings: \n");
  if (m_realtimeGraySettings) m_realtimeGraySettings->Dump();
  NVTRACE(kModule, TRACE_INFO, 3, "m_backgroundGraySettings: \n");
  if (m_backgroundGraySettings) m_backgroundGraySettings->Dump();
  NVTRACE(kModule, TRACE_INFO, 3, "------\n");
}

// ---- accessors ----

std::string CSettings::getNotificationSenderAddress() {
  FLockGuard guard(m_lock);
  return m_NotificationSenderAddress;
}

std::string CSettings::getManualScanAdminUserCredentials() {
  FLockGuard guard(m_lock);
  return m_ManualScanAdminUserCredentials;
}

CTemplateEntry CSettings::getReturnedQuarantineMessageTemplate() {
  FLockGuard guard(m_lock);
  return m_ReturnedQuarantineMessageTemplate;
}

std::string CSettings::getSCIPWorkingDirectory() {
  FLockGuard guard(m_lock);
  return m_SCIPWorkingDirectory;
}

int32_t CSettings::getPollingInterval() {
  FLockGuard guard(m_lock);
  return m_NewFolderPollingInterval;
}

const CSettings::SettingDesc* CSettings::findSetting(const std::string& policyName) const {
  for (const auto* table : {&GeneralTable(), &RealtimeTable(), &BackgroundTable()})
    for (const auto& d : *table)
      if (policyName == d.name) return &d;
  return nullptr;
}

namespace {

// The member a setting is kept in, when it is of type T.
template <class T>
T CSettings::*MemberOf(const CSettings::SettingDesc* d) {
  if (!d) return nullptr;
  auto* m = std::get_if<T CSettings::*>(&d->member);
  return m ? *m : nullptr;
}

}  // namespace

int32_t CSettings::getInt(const std::string& policyName) {
  FLockGuard guard(m_lock);
  auto m = MemberOf<int32_t>(findSetting(policyName));
  return m ? this->*m : 0;
}

std::string CSettings::getString(const std::string& policyName) {
  FLockGuard guard(m_lock);
  const SettingDesc* d = findSetting(policyName);
  auto m = d && d->defaultText ? MemberOf<std::string>(d) : nullptr;
  return m ? this->*m : std::string();
}

CMatchlistEntry CSettings::getMatchlist(const std::string& policyName) {
  FLockGuard guard(m_lock);
  auto m = MemberOf<CMatchlistEntry>(findSetting(policyName));
  return m ? this->*m : CMatchlistEntry();
}

CTemplateEntry CSettings::getTemplate(const std::string& policyName) {
  FLockGuard guard(m_lock);
  auto m = MemberOf<CTemplateEntry>(findSetting(policyName));
  return m ? this->*m : CTemplateEntry();
}

std::vector<CMailboxEntry> CSettings::getMailboxes(const std::string& policyName) {
  FLockGuard guard(m_lock);
  auto m = MemberOf<CMailboxTable>(findSetting(policyName));
  return m ? (this->*m).entries() : std::vector<CMailboxEntry>();
}

std::vector<CFolderEntry> CSettings::getFolders(const std::string& policyName) {
  FLockGuard guard(m_lock);
  auto m = MemberOf<CFolderTable>(findSetting(policyName));
  return m ? (this->*m).entries() : std::vector<CFolderEntry>();
}

std::vector<CMatchlistEntry> CSettings::getFileLists() {
  FLockGuard guard(m_lock);
  return m_FileListsTable.entries();
}

std::vector<CTemplateEntry> CSettings::getMessageTemplates() {
  FLockGuard guard(m_lock);
  return m_MessageTemplatesTable.entries();
}

std::array<int32_t, 6> CSettings::getSrcErrorActionTable() {
  FLockGuard guard(m_lock);
  return m_SrcErrorActionTable;
}

std::string CSettings::getQuarantineDirectory() {
  FLockGuard guard(m_lock);
  return m_quarantineDirAbsolute;
}

std::string CSettings::getQuarantineDirectoryCopy() {
  FLockGuard guard(m_lock);
  return m_quarantineDirCopy;
}

CSettings::GrayHolder CSettings::getRealtimeGraySettings() {
  FLockGuard guard(m_lock);
  return m_realtimeGraySettings;
}

CSettings::GrayHolder CSettings::getBackgroundGraySettings() {
  FLockGuard guard(m_lock);
  return m_backgroundGraySettings;
}

CSettings::OutbreakHolder CSettings::getOutbreakSettings() {
  FLockGuard guard(m_lock);
  return m_outbreakSettings;
}
