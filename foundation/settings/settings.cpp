#include "foundation/settings/settings.h"

#include <cctype>
#include <cstring>

#include "foundation/alerts/alerts.h"
#include "foundation/alerts/service_alerts.h"
#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/folder_path.h"
#include "foundation/settings/product_key.h"
#include "foundation/text/system.h"
#include "foundation/trace/trace.h"
#include "platform/registry/registry.h"

CSettings* g_theSettings = nullptr;

namespace {

namespace oid = velmoran::oid;
using velmoran::settings::BackgroundScanRows;
using velmoran::settings::BasedSource;
using velmoran::settings::FindRow;
using velmoran::settings::FolderTables;
using velmoran::settings::GeneralSettings;
using velmoran::settings::GroupTable;
using velmoran::settings::IPolicySource;
using velmoran::settings::MailboxTables;
using velmoran::settings::MemberOf;
using velmoran::settings::QuarantinePart;
using velmoran::settings::QuarantineRows;
using velmoran::settings::QuarantineSettings;
using velmoran::settings::ReadRow;
using velmoran::settings::ReadRows;
using velmoran::settings::RealtimeScanRows;
using velmoran::settings::Row;
using velmoran::settings::ScipSettings;
using velmoran::settings::StoreScanRows;
using velmoran::settings::StoreScanSettings;

constexpr const char* kSettingsModule = "";
// UTF-8 needs at most three bytes per UTF-16 unit.
constexpr size_t kReadBufferBytes = CSettings::kReadBufferUnits * 3;

using velmoran::settings::kProductKey;
constexpr const char* kVirusScanKey = "SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
constexpr size_t kInstallDirUnits = 291;

using G = GeneralSettings;
// The general table's own rows; they are read among the quarantine group's
// parts and the tables (see read).
const Row<G> kGeneralRows[] = {
    {oid::kNotificationSenderAddress, "NotificationSenderAddress", &G::notificationSenderAddress},
    {oid::kManualScanAdminUserCredentials, "ManualScanAdminUserCredentials", &G::manualScanAdminUserCredentials,
     velmoran::settings::Unit::Plain, true},
    {oid::kInternalDomains, "InternalDomains", &G::internalDomains},
    {oid::kIntranetHosts, "IntranetHosts", &G::intranetHosts},
    {oid::kReturnedQuarantineMessageTemplate, "ReturnedQuarantineMessageTemplate",
     &G::returnedQuarantineMessageTemplate},
    {oid::kNewFolderPollingInterval, "NewFolderPollingInterval", &G::newFolderPollingInterval},
};
constexpr size_t kAddressRows = 4;  // the rows before the file lists
constexpr size_t kCredentialsRow = 1;
constexpr size_t kReturnedTemplateRow = 4;
constexpr size_t kPollingRow = 5;

using C = ScipSettings;
const Row<C> kScipRows[] = {
    {oid::kTalmireAddress, "TalmireAddress", &C::talmireAddress},
    {oid::kTalmirePort, "TalmirePort", &C::talmirePort},
    {oid::kSCIPLocalInteractionMode, "SCIPLocalInteractionMode", &C::scipLocalInteractionMode},
    {oid::kSCIPMaxSizeInMemoryData, "SCIPMaxSizeInMemoryData", &C::scipMaxSizeInMemoryData},
    {oid::kSCIPRestoreConnectionInterval, "SCIPRestoreConnectionInterval", &C::scipRestoreConnectionInterval},
    {oid::kSCIPConnectionTimeout, "SCIPConnectionTimeout", &C::scipConnectionTimeout},
    {oid::kSCIPWorkingDirectory, "SCIPWorkingDirectory", &C::scipWorkingDirectory},
};
constexpr size_t kTalmirePortRow = 1;

// The store-scanning settings that name a file list, in the order of
// StoreScan::lists.
constexpr std::string StoreScanSettings::*kStoreScanLists[] = {
    &StoreScanSettings::virusScanAttachmentsList, &StoreScanSettings::virusScanExcludedAttachmentsList,
    &StoreScanSettings::virusScanQuarantineExcludedList, &StoreScanSettings::virusScanInsideArchiveList,
    &StoreScanSettings::virusScanInsideArchiveExcludedList};

// The index of the table with that label, or -1.
int FindGroupTable(std::span<const GroupTable> tables, std::string_view label) {
  for (size_t i = 0; i < tables.size(); ++i)
    if (label == tables[i].label) return static_cast<int>(i);
  return -1;
}

// The value of type T a group holds under a label: empty when no row of
// the group has that label and type, T{} while the group is unread (null).
template <class T, class V>
std::optional<T> ValueOf(std::span<const Row<V>> rows, const V* values, std::string_view label) {
  const Row<V>* row = FindRow(rows, label);
  T V::*member = row ? MemberOf<T>(*row) : nullptr;
  if (!member) return std::nullopt;
  return values ? values->*member : T{};
}

// A group's values once read, else null.
template <class V>
const V* ValuesOf(const std::optional<V>& group) {
  return group ? &*group : nullptr;
}

size_t Utf16Units(const char* text) { return plat::Utf8ToUtf16(text).size(); }

// The calling thread's buffer for texts read from the agent.
std::vector<char>& ThreadReadBuffer() {
  thread_local std::vector<char> buffer(kReadBufferBytes, 0);
  return buffer;
}

// The installation directory the registry names, empty when it names none
// or one too long for the product's folders.
std::string InstallationDirectory() {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kProductKey, key) != ERROR_SUCCESS) return {};
  DWORD type = 0;
  if (key.QueryValue("InstallationDirectory", &type, nullptr) != ERROR_SUCCESS || type != plat::reg::REG_SZ) return {};
  std::string dir;
  if (key.GetString("InstallationDirectory", dir) != ERROR_SUCCESS) return {};
  if (plat::Utf8ToUtf16(dir).size() >= kInstallDirUnits) return {};
  return dir;
}

}  // namespace

std::span<const Row<GeneralSettings>> velmoran::settings::GeneralRows() { return kGeneralRows; }
std::span<const Row<ScipSettings>> velmoran::settings::ScipRows() { return kScipRows; }

// The store's reads from the agent's policy: every result passes through
// reportReadError, and an accepted failure (no callback installed) keeps what
// the read left, as the read buffer and the integer read do.
class CSettings::Source : public IPolicySource {
 public:
  explicit Source(CSettings& settings) : m_settings(settings) {}
  int32_t GetInt(const char* oid, int32_t& value, int32_t defaultValue) override {
    int32_t read = defaultValue;
    const int32_t rc = ZbpGetPolicyInt(m_settings.handle(), oid, &read, defaultValue);
    if (!m_settings.reportReadError(oid, rc)) return rc;
    value = read;
    return 0;
  }
  int32_t GetText(const char* oid, std::string& value, const std::string& defaultText) override {
    std::string text;
    const int32_t rc = m_settings.readBuffer(oid, defaultText.c_str(), text);
    if (!m_settings.reportReadError(oid, rc)) return rc;
    value = std::move(text);
    return 0;
  }

 private:
  CSettings& m_settings;
};

// ---- life ----

CSettings::CSettings(NvmaConnection* session, GeneralExtent extent) : m_session(session), m_extent(extent) {
  m_lock = new (std::nothrow) NvCriticalSection();
  read_scip_error_handling(true);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::CSettings()\n");
}

CSettings::~CSettings() {
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::~CSettings()\n");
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

// A rejected read keeps the default. It is reported only when it failed: not
// without an agent handle, nor for a variable that nobody has set yet.
bool CSettings::reportReadError(const char* oid, int32_t error) {
  if (!m_readErrorCallback || error == 0) return true;
  if (!handle() || PolicyVariableMissing(error)) return false;
  NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed reading the policy (%s) with error: %d\n", oid, error);
  m_readErrorCallback(oid, error);
  return false;
}

int32_t CSettings::readBuffer(const char* oid, const char* defaultText, std::string& out) {
  std::vector<char>& buffer = ThreadReadBuffer();
  buffer[0] = 0;
  int32_t rc = ZbpGetPolicyStringW(handle(), oid, buffer.data(), static_cast<uint32_t>(buffer.size()), defaultText);
  out = buffer.data();
  // A text longer than the buffer's UTF-16 units did not fit.
  if (rc == ZBP_OK && Utf16Units(out.c_str()) >= kReadBufferUnits) rc = ZBP_E_BUFFER;
  return rc;
}

void CSettings::readTableCellInt(ZbPolicyVar table, uint32_t row, uint32_t column, int32_t& value,
                                 int32_t defaultValue) {
  int32_t rc = ZbpGetCellInt(table, row, column, &value);
  if (rc != ZBP_OK) {
    value = defaultValue;
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(row), static_cast<int>(column), rc);
  }
}

int32_t CSettings::readCellString(ZbPolicyVar table, uint32_t row, uint32_t column, uint32_t units, std::string& out) {
  std::vector<char>& buffer = ThreadReadBuffer();
  buffer[0] = 0;
  buffer.back() = 0;
  int32_t rc = ZbpGetCellStringW(table, row, column, buffer.data(), static_cast<uint32_t>(buffer.size()));
  out = buffer.data();
  if (rc == ZBP_OK && Utf16Units(out.c_str()) >= units) rc = ZBP_E_BUFFER;
  return rc;
}

// ---- reading ----

bool CSettings::read(bool generalOnly) {
  FLockGuard guard(m_lock);
  if (!beginRead()) return false;
  GeneralRead general;
  readGeneral(general);
  applyGeneral(std::move(general));
  if (generalOnly) return true;

  Source source(*this);
  ReadRows(RealtimeScanRows(), source, m_realtime.emplace(), {});
  readStoreScan(source, oid::kRealtimeStoreScan, velmoran::settings::Defaults<StoreScanSettings>(),
                m_realtimeScan.emplace());
  ReadRows(BackgroundScanRows(), source, m_background.emplace(), {});
  readStoreScan(source, oid::kBackgroundStoreScan, velmoran::settings::BackgroundStoreScanDefaults(),
                m_backgroundScan.emplace());

  bool ok = true;
  readGraySettings(source, m_realtimeGraySettings, oid::kRealtimeStoreScan, ok);
  if (!ok) return false;
  readGraySettings(source, m_backgroundGraySettings, oid::kBackgroundStoreScan, ok);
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

bool CSettings::beginRead() {
  FLockGuard guard(m_lock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::read()\n");
  if (!m_session) {
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "m_session is NULL\n");
    return false;
  }
  if (!handle()) {
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "*m_session is NULL, firstReadDone=%d\n", firstReadDone ? 1 : 0);
    if (firstReadDone) return false;
  }
  firstReadDone = true;
  return true;
}

bool CSettings::readDone() {
  FLockGuard guard(m_lock);
  return firstReadDone;
}

void CSettings::readGeneral(GeneralRead& out) {
  const bool service = m_extent == GeneralExtent::All;
  out.scipActionsRead = readScipErrorTable(out.scipActions);
  // The general table, with the quarantine group's parts and the scan
  // client's group in their places; the file lists and templates come
  // before the names looked up in them.
  Source source(*this);
  const std::span<const Row<G>> general = kGeneralRows;
  GeneralSettings& g = out.general;
  for (size_t i = 0; i < kAddressRows; ++i)
    if (service || i != kCredentialsRow) ReadRow(general[i], source, g);
  readMatchlists(oid::kFileListsTable, out.fileLists);
  readTemplates(oid::kMessageTemplatesTable, out.templates);
  QuarantineSettings& q = out.quarantine;
  readQuarantineDir(source, out);
  if (service) ReadRows(QuarantineRows(QuarantinePart::Thresholds), source, q, {});
  ReadRow(general[kReturnedTemplateRow], source, g);
  out.returnedTemplate = out.messageTemplate(g.returnedQuarantineMessageTemplate);
  if (service) {
    ReadRows(QuarantineRows(QuarantinePart::UnsafeMessages), source, q, {});
    ReadRows(QuarantineRows(QuarantinePart::LogDirectory), source, q, {});
    ReadRows(QuarantineRows(QuarantinePart::RotatedLogs), source, q, {});
  }
  ScipSettings& scip = out.scip;
  const std::span<const Row<C>> scipRows = kScipRows;
  for (size_t i = 0; i < scipRows.size(); ++i)
    if (service || i != kTalmirePortRow) ReadRow(scipRows[i], source, scip);
  scip.scipWorkingDirectory =
      resolveInstallPath(scip.scipWorkingDirectory, velmoran::settings::kDefaultScipWorkingDirectory);
  if (service) ReadRow(general[kPollingRow], source, g);
  int32_t& polling = g.newFolderPollingInterval;
  if (polling != 0 && polling < velmoran::settings::kMinNewFolderPollingInterval)
    polling = velmoran::settings::kMinNewFolderPollingInterval;
  polling /= 100;
}

void CSettings::applyGeneral(GeneralRead&& read) {
  FLockGuard guard(m_lock);
  if (read.scipActionsRead) {
    m_SrcErrorActionTable = read.scipActions;
    NVTRACE(kSettingsModule, TRACE_INFO, 3, "m_SrcErrorActionTable : %1d %1d %1d %1d %1d (%1d)\n", read.scipActions[0],
            read.scipActions[1], read.scipActions[2], read.scipActions[3], read.scipActions[4], read.scipActions[5]);
  }
  m_general = std::move(read.general);
  m_FileListsTable = std::move(read.fileLists);
  m_MessageTemplatesTable = std::move(read.templates);
  m_ReturnedQuarantineMessageTemplate = std::move(read.returnedTemplate);
  if (m_session) {
    m_quarantineDirAbsolute = std::move(read.quarantineDirAbsolute);
    m_quarantineDirCopy = std::move(read.quarantineDirCopy);
  }
  m_quarantine = std::move(read.quarantine);
  m_scip = std::move(read.scip);
}

CMatchlistEntry CSettings::GeneralRead::fileList(const std::string& name) const {
  auto found = fileLists.find(name);
  return found ? *found : CMatchlistEntry();
}

CTemplateEntry CSettings::GeneralRead::messageTemplate(const std::string& name) const {
  auto found = templates.find(name);
  return found ? *found : CTemplateEntry();
}

std::unique_ptr<IPolicySource> CSettings::policySource() { return std::make_unique<Source>(*this); }

void CSettings::readStoreScan(Source& policy, const char* base, const StoreScanSettings& defaults, StoreScan& scan) {
  BasedSource source(policy, base);
  const auto rows = StoreScanRows();
  // The mailbox tables follow the first row (the mailbox switch), the folder
  // tables the second (the public-folder switch).
  ReadRows(rows.first(1), source, scan.values, defaults, {});
  for (size_t i = 0; i < scan.mailboxes.size(); ++i)
    get_mailboxes_table((std::string(base) + MailboxTables()[i].suffix).c_str(), scan.mailboxes[i]);
  ReadRows(rows.subspan(1, 1), source, scan.values, defaults, {});
  for (size_t i = 0; i < scan.folders.size(); ++i)
    get_folders_table((std::string(base) + FolderTables()[i].suffix).c_str(), scan.folders[i]);
  ReadRows(rows.subspan(2), source, scan.values, defaults, {});
  for (size_t i = 0; i < scan.lists.size(); ++i) scan.lists[i] = findFileList(scan.values.*kStoreScanLists[i]);
  scan.replacement = findTemplate(scan.values.virusScanReplacementTextTemplate);
}

void CSettings::readGraySettings(Source& policy, GrayHolder& holder, const char* base, bool& ok) {
  auto* group = new (std::nothrow) StorageGraywareScanningSettings();
  holder = group;
  if (!group) {
    ok = false;
    return;
  }
  BasedSource source(policy, base);
  velmoran::settings::GraywareSettings values;
  ReadRows(velmoran::settings::GraywareRows(), source, values, {});
  group->m_Enabled = values.enabled;
  group->m_Action = values.action;
  group->m_GraywareExclusionList = findFileList(values.exclusionList);
  group->m_Quarantine = values.quarantine;
  group->m_DoNotQuarantineList = findFileList(values.doNotQuarantineList);
  group->m_Replacement = findTemplate(values.replacementTemplate);
}

CMatchlistEntry CSettings::findFileList(const std::string& name) const {
  auto found = m_FileListsTable.find(name);
  return found ? *found : CMatchlistEntry();
}

CTemplateEntry CSettings::findTemplate(const std::string& name) const {
  auto found = m_MessageTemplatesTable.find(name);
  return found ? *found : CTemplateEntry();
}

void CSettings::readQuarantineDir(Source& source, GeneralRead& read) {
  if (!m_session) return;
  ReadRows(QuarantineRows(QuarantinePart::StoragePath), source, read.quarantine, {});
  const std::string& path = read.quarantine.quarantineStoragePath;
  // The absolute form is made again only when the value changed. Only reads
  // change these members, and reads run one at a time.
  if (m_quarantineDirAbsolute.empty() || !m_quarantine || path != m_quarantine->quarantineStoragePath)
    read.quarantineDirAbsolute = resolveInstallPath(path, velmoran::settings::kDefaultQuarantineStoragePath);
  else
    read.quarantineDirAbsolute = m_quarantineDirAbsolute;
  const std::string fallback = velmoran::settings::kDefaultQuarantineStoragePath;
  read.quarantineDirCopy = fallback;
  source.GetText(oid::kQuarantineStoragePathCopy, read.quarantineDirCopy, fallback);
}

std::string CSettings::resolveInstallPath(const std::string& given, const char* defaultPath) {
  const std::string path = given.empty() ? std::string(defaultPath ? defaultPath : "") : given;
  return velmoran::settings::ResolveFolder(path, InstallationDirectory());
}

bool CSettings::read_scip_error_handling(bool defaultsOnly) {
  FLockGuard guard(m_lock);
  if (defaultsOnly) {
    m_SrcErrorActionTable = CSettings::kDefaultScipActions;
    return true;
  }
  std::array<int32_t, 6> codes{};
  if (!readScipErrorTable(codes)) return false;
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "m_SrcErrorActionTable : %1d %1d %1d %1d %1d (%1d)\n", codes[0], codes[1],
          codes[2], codes[3], codes[4], codes[5]);
  m_SrcErrorActionTable = codes;
  return true;
}

bool CSettings::readScipErrorTable(std::array<int32_t, 6>& codes) {
  if (!m_session) return false;
  ZbPolicyVar table = nullptr;
  int32_t rc = ZbpGetPolicy(handle(), oid::kScipErrorTable, &table);
  if (!reportReadError(oid::kScipErrorTable, rc)) return false;
  for (uint32_t i = 0; i < codes.size(); ++i) {
    int32_t value = 0;
    readTableCellInt(table, 2, 2 + i, value, CSettings::kDefaultScipActions[i]);
    codes[i] = (value == 1 || value == 2) ? value : 0;
  }
  if (table) ZbpClose(table);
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
  readMatchlists(oid, table);
}

void CSettings::readMatchlists(const char* oid, CMatchlistTable& table) {
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::get_matchlists_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  std::string cell;
  for (uint32_t row = 0; row < rows; ++row) {
    auto entry = std::make_unique<CMatchlistEntry>();
    int32_t active = 1;
    int32_t rc = ZbpGetCellInt(var, row, 0, &active);
    if (rc != ZBP_OK) {
      active = 1;
      NVTRACE(kSettingsModule, TRACE_WARNING, 2,
              "Failed reading the Active cell with error: %d. Default value is assigned.\n", rc);
    }
    entry->m_active = active != 0;
    rc = readCellString(var, row, 1, kReadBufferUnits, cell);
    if (rc != ZBP_OK || cell.empty()) {
      NVTRACE(kSettingsModule, TRACE_WARNING, 2, "Failed reading the Name cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->m_name = cell;
    int32_t type = 0;
    rc = ZbpGetCellInt(var, row, 2, &type);
    if (rc != ZBP_OK) {
      NVTRACE(kSettingsModule, TRACE_WARNING, 2, "Failed reading the Type cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->m_type = static_cast<uint32_t>(type);
    rc = readCellString(var, row, 3, kReadBufferUnits, cell);
    if (rc != ZBP_OK || cell.empty()) {
      NVTRACE(kSettingsModule, TRACE_WARNING, 2, "Failed reading the Filter cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->m_filter = cell;
    if (entry->m_type == 1 && entry->m_filter.find('\n') == std::string::npos) entry->m_filter += '\n';
    table.add(std::move(entry));
  }
  ZbpClose(var);
  table.dump();
}

void CSettings::get_templates_table(const char* oid, CTemplateTable& table) {
  FLockGuard guard(m_lock);
  readTemplates(oid, table);
}

void CSettings::readTemplates(const char* oid, CTemplateTable& table) {
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::get_templates_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  std::string cell;
  for (uint32_t row = 0; row < rows; ++row) {
    auto entry = std::make_unique<CTemplateEntry>();
    int32_t active = 1;
    int32_t rc = ZbpGetCellInt(var, row, 0, &active);
    if (rc != ZBP_OK) {
      active = 1;
      NVTRACE(kSettingsModule, TRACE_WARNING, 2,
              "Failed reading the Active cell with error: %d. Default value is assigned.\n", rc);
    }
    entry->m_active = active != 0;
    std::string* fields[3] = {&entry->m_name, &entry->m_subject, &entry->m_body};
    static const char* const kCells[3] = {"Name", "Subject", "Body"};
    bool complete = true;
    for (uint32_t i = 0; i < 3 && complete; ++i) {
      rc = readCellString(var, row, 1 + i, kReadBufferUnits, cell);
      if (rc != ZBP_OK || cell.empty()) {
        NVTRACE(kSettingsModule, TRACE_WARNING, 2, "Failed reading the %s cell with error: %d. Entry skipped.\n",
                kCells[i], rc);
        complete = false;
      } else {
        *fields[i] = cell;
      }
    }
    if (complete) table.add(std::move(entry));
  }
  ZbpClose(var);
  table.dump();
}

void CSettings::get_mailboxes_table(const char* oid, CMailboxTable& table) {
  FLockGuard guard(m_lock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::get_mailboxes_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  std::string cell;
  for (uint32_t row = 0; row < rows; ++row) {
    auto entry = std::make_unique<CMailboxEntry>();
    int32_t rc = readCellString(var, row, 0, kReadBufferUnits, cell);
    if (rc != ZBP_OK || cell.empty()) {
      NVTRACE(kSettingsModule, TRACE_WARNING, 2,
              "Failed reading the mailbox_name cell with error: %d. Entry skipped.\n", rc);
      continue;
    }
    entry->setName(cell);
    table.add(std::move(entry));
  }
  ZbpClose(var);
}

void CSettings::get_folders_table(const char* oid, CFolderTable& table) {
  FLockGuard guard(m_lock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::get_folders_table()\n");
  table.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  std::string cell;
  for (uint32_t row = 0; row < rows; ++row) {
    int32_t rc = readCellString(var, row, 0, kReadBufferUnits - 1, cell);
    if (rc != ZBP_OK) {
      NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed reading the cell with error: %d\n", rc);
      continue;
    }
    std::string name = std::move(cell);
    if (!update_pubfolder_orthography(name)) {
      NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed in update_pubfolder_orthography\n");
      continue;
    }
    auto entry = std::make_unique<CFolderEntry>();
    entry->setName(std::move(name));
    int32_t recursive = 0;
    rc = ZbpGetCellInt(var, row, 1, &recursive);
    if (rc != ZBP_OK) {
      recursive = 0;
      NVTRACE(kSettingsModule, TRACE_WARNING, 2,
              "Failed reading include subfolders cell with error: %d. Default value is assigned.\n", rc);
    }
    entry->m_include_subfolders = recursive != 0;
    table.add(std::move(entry));
  }
  ZbpClose(var);
}

void CSettings::get_servers_pool(const char* oid, std::string& out) {
  FLockGuard guard(m_lock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::get_servers_pool()\n");
  out.clear();
  uint32_t rows = 0;
  ZbPolicyVar var = openTable(oid, rows);
  if (!var) return;
  std::string cell;
  for (uint32_t row = 0; row < rows; ++row) {
    int32_t rc = readCellString(var, row, 1, kReadBufferUnits, cell);
    if (rc != ZBP_OK) {
      NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed reading the cell (server address) with error: %d\n", rc);
      continue;
    }
    if (cell.empty()) continue;
    std::string address = cell;
    int32_t port = kDefaultScanServerPort;
    rc = ZbpGetCellInt(var, row, 2, &port);
    if (rc != ZBP_OK) {
      port = kDefaultScanServerPort;
      NVTRACE(kSettingsModule, TRACE_WARNING, 2, "Failed reading the cell (server port) with error: %d\n", rc);
    }
    if (!out.empty()) out += ", ";
    out += address + ":" + std::to_string(port);
  }
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "oid: %s, value: '%s'\n", oid, out.c_str());
  ZbpClose(var);
}

// ---- registry and private copy ----

void CSettings::updateMSEregistry(bool raiseAlert) {
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::updateMSEregistry()\n");
  if (!NvIsExchangeISInstalled()) {
    NVTRACE(kSettingsModule, TRACE_INFO, 3, "VSAPI registry updating was skipped.\n");
    return;
  }
  bool ok = false;
  {
    FLockGuard guard(m_lock);
    plat::reg::Key key;
    LONG rc = plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kVirusScanKey, key);
    if (rc != ERROR_SUCCESS) rc = plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kVirusScanKey, key);
    if (rc != ERROR_SUCCESS) {
      NVTRACE(kSettingsModule, TRACE_ERROR, 1, "RegCreateKeyEx(VirusScan) Failed : %u\n", static_cast<unsigned>(rc));
    } else {
      // Zero while the real-time group is unread.
      const auto realtime = m_realtime.value_or(velmoran::settings::RealtimeScanSettings{0, 0});
      const std::pair<const char*, DWORD> values[] = {
          {"OnAccessScanningRollingLowerAgeLimit", static_cast<DWORD>(realtime.realtimeScanAgeLimit) * 3600u},
          {"ScanTimeout", static_cast<DWORD>(realtime.realtimeScanTimeout)},
          {"ReloadNow", 1u}};
      ok = true;
      for (const auto& [name, value] : values) {
        NVTRACE(kSettingsModule, TRACE_INFO, 3, "SetRegNumericValue(%s,%u)\n", name, static_cast<unsigned>(value));
        if (key.SetDword(name, value) != ERROR_SUCCESS) {
          ok = false;
          break;
        }
      }
      if (ok) NVTRACE(kSettingsModule, TRACE_INFO, 3, "Settings written to registry.\n");
    }
  }
  if (!ok) {
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed to update MSE Registry with new settings...\n");
    return;
  }
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "VSAPI registry updated with new settings.\n");
  if (raiseAlert) report_event(service_alerts::kVirusScanRegistryUpdated, "VSAPI registry updated with new settings.");
}

void CSettings::writeQuarantineDirCopy() {
  FLockGuard guard(m_lock);
  m_quarantineDirCopy = m_quarantineDirAbsolute;
  if (!m_session) return;
  int32_t rc = ZbpSetPolicyStringW(handle(), oid::kQuarantineStoragePathCopy, m_quarantineDirCopy.c_str());
  if (rc != ZBP_OK)
    NVTRACE(kSettingsModule, TRACE_ERROR, 1, "Failed setting %s with error: %d\n", oid::kQuarantineStoragePathCopy, rc);
}

// ---- dump ----

void CSettings::StorageGraywareScanningSettings::Dump() const {
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::StorageGraywareScanningSettings::Dump()\n");
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "Enabled: %d\n", m_Enabled ? 1 : 0);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "Action: %d\n", m_Action);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "Grayware Exclusion List: %s", m_GraywareExclusionList.DumpLine().c_str());
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "Quarantine: %d\n", m_Quarantine ? 1 : 0);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "Do Not Quarantine These Grayware: %s",
          m_DoNotQuarantineList.DumpLine().c_str());
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "Replacement: %s", m_Replacement.DumpLine().c_str());
}

void CSettings::dump() {
  FLockGuard guard(m_lock);
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "CSettings::dump()\n");
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "------\n");
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "m_realtimeGraySettings: \n");
  if (m_realtimeGraySettings) m_realtimeGraySettings->Dump();
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "m_backgroundGraySettings: \n");
  if (m_backgroundGraySettings) m_backgroundGraySettings->Dump();
  NVTRACE(kSettingsModule, TRACE_INFO, 3, "------\n");
}

// ---- accessors ----

std::string CSettings::getNotificationSenderAddress() {
  FLockGuard guard(m_lock);
  return m_general ? m_general->notificationSenderAddress : std::string();
}

std::string CSettings::getManualScanAdminUserCredentials() {
  FLockGuard guard(m_lock);
  return m_general ? m_general->manualScanAdminUserCredentials : std::string();
}

std::string CSettings::getInternalDomains() {
  FLockGuard guard(m_lock);
  return m_general ? m_general->internalDomains : std::string();
}

std::string CSettings::getIntranetHosts() {
  FLockGuard guard(m_lock);
  return m_general ? m_general->intranetHosts : std::string();
}

ScipSettings CSettings::getScipSettings() {
  FLockGuard guard(m_lock);
  if (m_scip) return *m_scip;
  return ScipSettings{.talmireAddress = {},
                      .talmirePort = 0,
                      .scipLocalInteractionMode = 0,
                      .scipMaxSizeInMemoryData = 0,
                      .scipRestoreConnectionInterval = 0,
                      .scipConnectionTimeout = 0,
                      .scipWorkingDirectory = {}};
}

CTemplateEntry CSettings::getReturnedQuarantineMessageTemplate() {
  FLockGuard guard(m_lock);
  return m_ReturnedQuarantineMessageTemplate;
}

std::string CSettings::getSCIPWorkingDirectory() {
  FLockGuard guard(m_lock);
  return m_scip ? m_scip->scipWorkingDirectory : std::string();
}

int32_t CSettings::getPollingInterval() {
  FLockGuard guard(m_lock);
  return m_general ? m_general->newFolderPollingInterval : 0;
}

const CSettings::StoreScan* CSettings::storeScanOf(std::string_view policyName, std::string_view& label) const {
  const std::pair<std::string_view, const std::optional<StoreScan>*> modes[] = {{"Realtime", &m_realtimeScan},
                                                                                {"Background", &m_backgroundScan}};
  for (const auto& [mode, scan] : modes) {
    if (policyName.substr(0, mode.size()) != mode) continue;
    label = policyName.substr(mode.size());
    return *scan ? &**scan : nullptr;
  }
  label = {};
  return nullptr;
}

int32_t CSettings::getInt(const std::string& policyName) {
  FLockGuard guard(m_lock);
  std::string_view label;
  const StoreScan* scan = storeScanOf(policyName, label);
  const std::optional<int32_t> found[] = {ValueOf<int32_t, G>(kGeneralRows, ValuesOf(m_general), policyName),
                                          ValueOf<int32_t>(QuarantineRows(), ValuesOf(m_quarantine), policyName),
                                          ValueOf<int32_t, C>(kScipRows, ValuesOf(m_scip), policyName),
                                          ValueOf<int32_t>(RealtimeScanRows(), ValuesOf(m_realtime), policyName),
                                          ValueOf<int32_t>(BackgroundScanRows(), ValuesOf(m_background), policyName),
                                          ValueOf<int32_t>(StoreScanRows(), scan ? &scan->values : nullptr, label)};
  for (const auto& value : found)
    if (value) return *value;
  return 0;
}

std::string CSettings::getString(const std::string& policyName) {
  FLockGuard guard(m_lock);
  // A template's name is not answered as a text (the store-scanning groups'
  // texts are all names).
  if (policyName == kGeneralRows[kReturnedTemplateRow].label) return std::string();
  const std::optional<std::string> found[] = {
      ValueOf<std::string, G>(kGeneralRows, ValuesOf(m_general), policyName),
      ValueOf<std::string>(QuarantineRows(), ValuesOf(m_quarantine), policyName),
      ValueOf<std::string, C>(kScipRows, ValuesOf(m_scip), policyName)};
  for (const auto& value : found)
    if (value) return *value;
  return std::string();
}

CMatchlistEntry CSettings::getMatchlist(const std::string& policyName) {
  FLockGuard guard(m_lock);
  std::string_view label;
  const StoreScan* scan = storeScanOf(policyName, label);
  const Row<StoreScanSettings>* row = FindRow(StoreScanRows(), label);
  const auto name = row ? MemberOf<std::string>(*row) : nullptr;
  for (size_t i = 0; scan && name && i < scan->lists.size(); ++i)
    if (name == kStoreScanLists[i]) return scan->lists[i];
  return CMatchlistEntry();
}

CTemplateEntry CSettings::getTemplate(const std::string& policyName) {
  FLockGuard guard(m_lock);
  if (policyName == kGeneralRows[kReturnedTemplateRow].label) return m_ReturnedQuarantineMessageTemplate;
  std::string_view label;
  const StoreScan* scan = storeScanOf(policyName, label);
  return scan && label == "VirusScanReplacementTextTemplate" ? scan->replacement : CTemplateEntry();
}

std::vector<CMailboxEntry> CSettings::getMailboxes(const std::string& policyName) {
  FLockGuard guard(m_lock);
  std::string_view label;
  const StoreScan* scan = storeScanOf(policyName, label);
  const int i = FindGroupTable(MailboxTables(), label);
  return scan && i >= 0 ? scan->mailboxes[static_cast<size_t>(i)].entries() : std::vector<CMailboxEntry>();
}

std::vector<CFolderEntry> CSettings::getFolders(const std::string& policyName) {
  FLockGuard guard(m_lock);
  std::string_view label;
  const StoreScan* scan = storeScanOf(policyName, label);
  const int i = FindGroupTable(FolderTables(), label);
  return scan && i >= 0 ? scan->folders[static_cast<size_t>(i)].entries() : std::vector<CFolderEntry>();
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

namespace {

// The typed group's list members, in the order of kStoreScanLists.
constexpr CMatchlistEntry CSettings::StoreScanGroup::*kStoreScanGroupLists[] = {
    &CSettings::StoreScanGroup::attachments, &CSettings::StoreScanGroup::excludedAttachments,
    &CSettings::StoreScanGroup::quarantineExcluded, &CSettings::StoreScanGroup::insideArchive,
    &CSettings::StoreScanGroup::insideArchiveExcluded};
static_assert(std::size(kStoreScanGroupLists) == std::size(kStoreScanLists));

CSettings::StoreScanGroup StoreScanGroupOf(const StoreScanSettings& values, const std::array<CMatchlistEntry, 5>& lists,
                                           const CTemplateEntry& replacement,
                                           const std::array<CMailboxTable, 2>& mailboxes,
                                           const std::array<CFolderTable, 2>& folders) {
  CSettings::StoreScanGroup group;
  group.values = values;
  for (size_t i = 0; i < lists.size(); ++i) group.*kStoreScanGroupLists[i] = lists[i];
  group.replacement = replacement;
  group.includedMailboxes = mailboxes[0].entries();
  group.excludedMailboxes = mailboxes[1].entries();
  group.includedFolders = folders[0].entries();
  group.excludedFolders = folders[1].entries();
  return group;
}

}  // namespace

std::optional<CSettings::StoreScanGroup> CSettings::getRealtimeStoreScan() {
  FLockGuard guard(m_lock);
  if (!m_realtimeScan) return std::nullopt;
  const StoreScan& s = *m_realtimeScan;
  return StoreScanGroupOf(s.values, s.lists, s.replacement, s.mailboxes, s.folders);
}

std::optional<CSettings::StoreScanGroup> CSettings::getBackgroundStoreScan() {
  FLockGuard guard(m_lock);
  if (!m_backgroundScan) return std::nullopt;
  const StoreScan& s = *m_backgroundScan;
  return StoreScanGroupOf(s.values, s.lists, s.replacement, s.mailboxes, s.folders);
}

std::optional<velmoran::settings::BackgroundScanSettings> CSettings::getBackgroundScan() {
  FLockGuard guard(m_lock);
  return m_background;
}
