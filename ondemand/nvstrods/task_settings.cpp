#include "ondemand/nvstrods/task_settings.h"

#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>

#include "foundation/policy/policy_client.h"
#include "foundation/policy/product_oids.h"
#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "ondemand/common/ods_oids.h"
#include "platform/timers/clock.h"

namespace velmoran::nvstrods {

namespace {

std::atomic<unsigned> g_processorCount{0};
std::mutex g_hookLock;
std::function<void(int)> g_beforePrivateStore;

unsigned ProcessorCount() {
  if (const unsigned fixed = g_processorCount.load()) return fixed;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Bytes of one text read (the settings store's buffer of 16,384 units).
constexpr uint32_t kTextBytes = CSettings::kReadBufferUnits * 3;

void ReportReadError(const char* oid, int32_t rc) {
  NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy (%s) with error: %d\n", oid, rc);
}

// Where one task's settings come from: its row of "Scheduled Operations" or
// the manual-scan variables.
class Source {
 public:
  Source(HNVMAMODULE session, ZbPolicyVar table, uint32_t row) : m_session(session), m_table(table), m_row(row) {}

  bool scheduled() const { return m_table != nullptr; }

  uint32_t integer(uint32_t column, const char* oid, int32_t defaultValue) {
    int32_t value = defaultValue;
    if (scheduled()) {
      const int32_t rc = ZbpGetCellInt(m_table, m_row, column, &value);
      if (rc != ZBP_OK) {
        NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n",
                static_cast<int>(m_row), static_cast<int>(column), rc);
        value = defaultValue;
      }
    } else if (m_session != nullptr) {
      const int32_t rc = ZbpGetPolicyInt(m_session, oid, &value, defaultValue);
      if (rc != ZBP_OK) {
        if (!PolicyVariableMissing(rc)) ReportReadError(oid, rc);
        value = defaultValue;
      }
    }
    return static_cast<uint32_t>(value);
  }
  bool flag(uint32_t column, const char* oid, bool defaultValue) { return integer(column, oid, defaultValue) != 0; }

  std::string text(uint32_t column, const char* oid, const char* defaultValue) {
    std::string buffer(kTextBytes, '\0');
    if (scheduled()) {
      const int32_t rc = ZbpGetCellStringW(m_table, m_row, column, buffer.data(), kTextBytes);
      if (rc != ZBP_OK) {
        NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n",
                static_cast<int>(m_row), static_cast<int>(column), rc);
        return defaultValue;
      }
    } else if (m_session != nullptr) {
      const int32_t rc = ZbpGetPolicyStringW(m_session, oid, buffer.data(), kTextBytes, defaultValue);
      if (rc != ZBP_OK) {
        if (!PolicyVariableMissing(rc)) ReportReadError(oid, rc);
        return defaultValue;
      }
    } else {
      return defaultValue;
    }
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    return buffer;
  }

 private:
  HNVMAMODULE m_session;
  ZbPolicyVar m_table;
  uint32_t m_row;
};

// The named file lists and templates of the settings store.
struct NamedEntries {
  std::vector<CMatchlistEntry> lists;
  std::vector<CTemplateEntry> templates;
  CMatchlistEntry list(const std::string& name) const {
    for (const auto& e : lists)
      if (!name.empty() && strcasecmp(e.m_name.c_str(), name.c_str()) == 0) return e;
    return {};
  }
  CTemplateEntry templ(const std::string& name) const {
    for (const auto& e : templates)
      if (!name.empty() && strcasecmp(e.m_name.c_str(), name.c_str()) == 0) return e;
    return {};
  }
};

template <class Table>
void ReadSelection(Source& source, CSettings* settings, uint32_t modeColumn, const char* modeOid,
                   const char* includedOid, const char* excludedOid, ods::StoreSelection<Table>& selection) {
  selection.Mode = source.integer(modeColumn, modeOid, 1);
  const char* oids[2] = {includedOid, excludedOid};
  Table* tables[2] = {selection.Included.get(), selection.Excluded.get()};
  for (uint32_t i = 0; i < 2; ++i) {
    if (source.scheduled()) {
      const std::string cell = source.text(modeColumn + 1 + i, nullptr, "");
      if constexpr (std::is_same_v<Table, CFolderTable>)
        ReadFolderListText(cell, *tables[i]);
      else
        ReadMailboxListText(cell, *tables[i]);
    } else if (settings != nullptr) {
      if constexpr (std::is_same_v<Table, CFolderTable>)
        settings->get_folders_table(oids[i], *tables[i]);
      else
        settings->get_mailboxes_table(oids[i], *tables[i]);
    }
  }
}

}  // namespace

// ---- list cells ----

void ParseCellList(const std::string& text, std::vector<CellListItem>& out) {
  enum { kBefore = 0, kUnquoted = 1, kQuoted = 2, kAfterQuote = 3, kAttribute = 4 };
  size_t i = 0;
  while (i <= text.size()) {
    int state = kBefore;
    bool onlyBlanks = true;
    CellListItem item;
    std::string blanks;  // blanks read before a name's first other character
    for (; i < text.size() && text[i] != '\r' && text[i] != '\n'; ++i) {
      const char c = text[i];
      const bool next = i + 1 < text.size() && text[i + 1] == '"';
      if (c == '"') {
        if (state == kBefore) {
          state = kQuoted;
        } else if (state == kUnquoted) {
          if (onlyBlanks) {
            item.Name.clear();
            state = kQuoted;
          } else {
            item.Name += '"';
            if (next) ++i;
          }
        } else if (state == kQuoted) {
          if (next) {
            item.Name += '"';
            ++i;
          } else {
            state = kAfterQuote;
          }
        } else if (state == kAttribute) {
          item.Attributes.back() += c;
        }
        continue;
      }
      if (c == ',' && state != kQuoted) {
        if (state != kBefore) {
          item.Attributes.emplace_back();
          state = kAttribute;
        }
        continue;
      }
      switch (state) {
        case kBefore:
          state = kUnquoted;
          item.Name += c;
          onlyBlanks = c == ' ' || c == '\t';
          break;
        case kUnquoted:
          item.Name += c;
          onlyBlanks = onlyBlanks && (c == ' ' || c == '\t');
          break;
        case kQuoted:
          item.Name += c;
          break;
        case kAttribute:
          item.Attributes.back() += c;
          break;
        default:
          break;
      }
    }
    if ((state == kUnquoted || state == kAfterQuote || state == kAttribute) && !item.Name.empty())
      out.push_back(std::move(item));
    ++i;  // the line end (or past the end of the text)
  }
}

void ReadFolderListText(const std::string& text, CFolderTable& table) {
  std::vector<CellListItem> items;
  ParseCellList(text, items);
  for (CellListItem& item : items) {
    std::string name = item.Name;
    if (!update_pubfolder_orthography(name)) continue;
    auto entry = std::make_unique<CFolderEntry>();
    entry->setName(name);
    for (const std::string& a : item.Attributes)
      entry->m_include_subfolders = entry->m_include_subfolders || a == "recursive" || a == "1";
    table.add(std::move(entry));
  }
}

void ReadMailboxListText(const std::string& text, CMailboxTable& table) {
  std::vector<CellListItem> items;
  ParseCellList(text, items);
  for (CellListItem& item : items) {
    auto entry = std::make_unique<CMailboxEntry>();
    entry->setName(item.Name);
    table.add(std::move(entry));
  }
}

// ---- the store ----

TaskSettingsStore::TaskSettingsStore(NvmaConnection* session, CSettings* settings)
    : m_session(session), m_settings(settings) {}

ods::ODSSettingsPtr TaskSettingsStore::GetODSSettings() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_current;
}

bool TaskSettingsStore::FindScheduledTaskRow(const char* tableOid, const std::string& taskId, ZbPolicyVar& table,
                                             uint32_t& row, bool create) {
  return FindRow(tableOid, taskId, table, row, create, nullptr);
}

bool TaskSettingsStore::FindRow(const char* tableOid, const std::string& taskId, ZbPolicyVar& table, uint32_t& row,
                                bool create, bool* madeTable) {
  if (madeTable != nullptr) *madeTable = false;
  row = 0xFFFFFFFFu;
  table = nullptr;
  const HNVMAMODULE s = session();
  if (s == nullptr) return false;
  ZbPolicyVar var = nullptr;
  int32_t rc = ZbpGetPolicy(s, tableOid, &var);
  uint32_t rows = 0, columns = 0;
  if (rc == ZBP_E_NO_OID && create) {
    // The private table is made on its first use.
    if (var != nullptr) ZbpClose(var);
    var = nullptr;
    rc = ZbpCreatePolicyTable(&var);
    if (rc == ZBP_OK) rc = ZbpSetOID(var, tableOid);
    if (madeTable != nullptr) *madeTable = true;
  }
  if (rc == ZBP_OK) rc = ZbpGetTableDimensions(var, &rows, &columns);
  if (rc != ZBP_OK) {
    ReportReadError(tableOid, rc);
    if (var != nullptr) ZbpClose(var);
    return false;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    char id[512] = {};
    if (ZbpGetCellStringW(var, r, 0, id, sizeof id) != ZBP_OK || id[0] == '\0') continue;
    if (strcasecmp(id, taskId.c_str()) == 0) {
      NVTRACE("", TRACE_INFO, 2, "!!! TaskID: %s, Table index: %d\n", taskId.c_str(), static_cast<int>(r));
      table = var;
      row = r;
      return true;
    }
  }
  if (!create) {
    NVTRACE("", TRACE_ERROR, 1, "There isn't a scheduled task with TaskID {%s} in table %s\n", taskId.c_str(),
            tableOid);
    ZbpClose(var);
    return false;
  }
  NVTRACE("", TRACE_WARNING, 1,
          "There isn't a scheduled task with TaskID {%s} in private scheduled tasks table. Create one.\n",
          taskId.c_str());
  // Older tables may lack the later columns.
  static constexpr uint32_t kTypes[] = {ZBP_TYPE_STRING, ZBP_TYPE_INT, ZBP_TYPE_STRING};
  for (uint32_t c = columns; c < std::size(kTypes) && rc == ZBP_OK; ++c) rc = ZbpInsertColumn(var, -1, kTypes[c]);
  if (rc == ZBP_OK) rc = ZbpInsertRow(var, static_cast<int32_t>(rows));
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Failed insert row to the policy table with error: %d\n", rc);
    ZbpClose(var);
    return false;
  }
  rc = ZbpSetCellStringW(var, rows, kPrivateColumnTaskId, taskId.c_str());
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Failed update ID field in private scheduled tasks table with error: %d\n", rc);
    ZbpClose(var);
    return false;
  }
  table = var;
  row = rows;
  return true;
}

TaskSettingsStore::Write TaskSettingsStore::WritePrivateCellOnce(
    const std::string& taskId, uint32_t column, const std::function<int32_t(ZbPolicyVar, uint32_t)>& set,
    const std::string& what) {
  ZbPolicyVar table = nullptr;
  uint32_t row = 0;
  bool madeTable = false;
  if (!FindRow(oid::kPrivateScheduledTasksTable, taskId, table, row, true, &madeTable)) return Write::Failed;
  uint32_t rows = 0, columns = 0;
  ZbpGetTableDimensions(table, &rows, &columns);
  int32_t rc = ZBP_OK;
  static constexpr uint32_t kTypes[] = {ZBP_TYPE_STRING, ZBP_TYPE_INT, ZBP_TYPE_STRING};
  for (uint32_t c = columns; c <= column && c < std::size(kTypes) && rc == ZBP_OK; ++c)
    rc = ZbpInsertColumn(table, -1, kTypes[c]);
  if (rc == ZBP_OK) rc = set(table, row);
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Failed setting the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(row), static_cast<int>(column), rc);
    ZbpClose(table);
    return Write::Failed;
  }
  std::function<void(int)> hook;
  {
    std::lock_guard<std::mutex> guard(g_hookLock);
    hook = g_beforePrivateStore;
  }
  if (hook) hook(0);
  rc = PolicyClientSetPolicy(session(), table);
  ZbpClose(table);
  if (rc == ZBP_E_TABLE_CHANGED) return Write::Changed;
  if (rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 1, "Failed saving the policy table (private scheduled tasks) with error: %d\n", rc);
    return Write::Failed;
  }
  // A table made here replaced whatever another writer made at the same
  // time: once it exists, write through the checked path again.
  if (madeTable) return Write::Changed;
  NVTRACE("", TRACE_INFO, 2, "%s\n", what.c_str());
  return Write::Done;
}

bool TaskSettingsStore::WritePrivateCell(const std::string& taskId, uint32_t column,
                                         const std::function<int32_t(ZbPolicyVar, uint32_t)>& set,
                                         const std::string& what) {
  for (int attempt = 0; attempt < kTableWriteAttempts; ++attempt) {
    switch (WritePrivateCellOnce(taskId, column, set, what)) {
      case Write::Done:
        return true;
      case Write::Failed:
        return false;
      case Write::Changed:
        NVTRACE("", TRACE_INFO, 2, "The private scheduled tasks table was changed meanwhile: reading it again\n");
        // A growing pause lets the other writers finish.
        plat::SleepMs(static_cast<uint32_t>(attempt));
        break;
    }
  }
  NVTRACE("", TRACE_ERROR, 1, "Failed saving the policy table (private scheduled tasks) with error: %d\n",
          ZBP_E_TABLE_CHANGED);
  return false;
}

bool TaskSettingsStore::SetTaskPostponed(const std::string& taskId, bool postponed) {
  NVTRACE("", TRACE_INFO, 2, "CSettings::SetTaskPostponed(%s, %d)\n", taskId.c_str(), postponed ? 1 : 0);
  return WritePrivateCell(
      taskId, kPrivateColumnPostponed,
      [&](ZbPolicyVar t, uint32_t row) { return ZbpSetCellInt(t, row, kPrivateColumnPostponed, postponed ? 1 : 0); },
      "task postponed = " + std::to_string(postponed ? 1 : 0));
}

bool TaskSettingsStore::SetTaskReport(const std::string& taskId, const std::string& reportFile) {
  NVTRACE("", TRACE_INFO, 2, "SetTaskReport(%s)\n", taskId.c_str());
  return WritePrivateCell(
      taskId, kPrivateColumnReport,
      [&](ZbPolicyVar t, uint32_t row) { return ZbpSetCellStringW(t, row, kPrivateColumnReport, reportFile.c_str()); },
      "task_report = " + reportFile);
}

void TaskSettingsStore::ResetInitialScanningFlag() {
  if (const HNVMAMODULE s = session()) {
    const int32_t rc = ZbpSetPolicyInt(s, oid::kOdsInitialScanning, 0);
    if (rc != ZBP_OK) NVTRACE("", TRACE_ERROR, 1, "Could not reset initial scanning flag. Error: %d\n", rc);
  }
  // A running scan keeps reading its record: the flag changes in a copy.
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_current.isEmpty()) return;
  ods::ODSSettingsPtr cleared(new ods::ODSSettings(*m_current));
  cleared->InitialScanning = false;
  m_current = cleared;
}

bool TaskSettingsStore::ReadODSSettings(const std::string& taskId) {
  NVTRACE("", TRACE_INFO, 1, "CSettings::ReadODSSettings(%s)\n", taskId.c_str());
  ods::ODSSettingsPtr record(new ods::ODSSettings());
  ZbPolicyVar table = nullptr;
  uint32_t row = 0;
  if (!taskId.empty()) {
    if (!FindScheduledTaskRow(oid::kScheduledTasksTable, taskId, table, row, false)) return false;
  }
  struct Closer {
    ZbPolicyVar t;
    ~Closer() {
      if (t) ZbpClose(t);
    }
  } closer{table};
  const HNVMAMODULE s = session();
  Source src(s, table, row);
  ods::ODSSettings& r = *record;
  if (!taskId.empty()) {
    r.TaskID = taskId;
    r.TaskName = src.text(2, nullptr, "");
  }
  {
    int32_t initial = 0;
    if (s != nullptr && ZbpGetPolicyInt(s, oid::kOdsInitialScanning, &initial, 0) != ZBP_OK) initial = 0;
    r.InitialScanning = initial != 0;
  }
  r.ConcurrentTransactionsCount = 2 * ProcessorCount() + 1;

  NamedEntries named;
  if (m_settings != nullptr) {
    named.lists = m_settings->getFileLists();
    named.templates = m_settings->getMessageTemplates();
  }
  const auto list = [&](uint32_t column, const char* oid, const char* def) {
    return named.list(src.text(column, oid, def));
  };
  const auto templ = [&](uint32_t column, const char* oid) {
    return named.templ(src.text(column, oid, "Default Replacement Text"));
  };
  ReadSelection(src, m_settings, 5, oid::kManualScanMailboxes, oid::kManualScanIncludedMailboxesTable,
                oid::kManualScanExcludedMailboxesTable, r.Mailboxes);
  ReadSelection(src, m_settings, 8, oid::kManualScanPublicFolders, oid::kManualScanIncludedFoldersTable,
                oid::kManualScanExcludedFoldersTable, r.PublicFolders);
  r.IncrementalScan = src.flag(11, oid::kManualScanIncremental, true);

  auto& af = r.AttachFiltering;
  af.Enabled = src.flag(12, oid::kManualStripAttachments, false);
  af.AttachmentsToStrip = list(13, oid::kManualStripAttachmentsList, "Disallowed Files");
  af.Exclusions = list(14, oid::kManualStripAttachmentsExcludedList, "");
  af.Quarantine = src.flag(15, oid::kManualStripQuarantineAttachments, true);
  af.QuarantineExclusions = list(16, oid::kManualStripQuarantineExcludedList, "");
  af.Replacement = templ(17, oid::kManualStripAttachmentsReplacementTextTemplate);

  auto& vs = r.VirusScanning;
  vs.Enabled = src.flag(18, oid::kManualVirusScan, true);
  vs.AttachmentsToScan = list(19, oid::kManualVirusScanAttachmentsList, "Unsafe Files");
  vs.Exclusions = list(20, oid::kManualVirusScanExcludedAttachmentsList, "");
  vs.HeuristicScanning = src.flag(21, oid::kManualVirusScanHeuristic, true);
  vs.AttemptToDisinfect = src.flag(23, oid::kManualVirusScanDisinfection, true);
  vs.Quarantine = src.flag(24, oid::kManualVirusScanQuarantineInfected, true);
  vs.QuarantineExclusions = list(25, oid::kManualVirusScanQuarantineExcludedList, "");
  vs.Replacement = templ(26, oid::kManualVirusScanReplacementTextTemplate);

  auto& ap = r.ArchiveProcessing;
  ap.Enabled = src.flag(27, oid::kManualVirusScanInsideArchive, true);
  ap.AttachmentsToScan = list(28, oid::kManualVirusScanInsideArchiveList, "Unsafe Files");
  ap.Exclusions = list(29, oid::kManualVirusScanInsideArchiveExcludedList, "");
  ap.MaxNestedLevel = src.integer(30, oid::kManualMaxArchiveNestedLevel, 3);
  ap.ActionOnExceededNestLevels = src.integer(31, oid::kManualActionOnArchivesExceededNestLevels, 1);
  ap.ActionOnPwdProtectedArchives = src.integer(32, oid::kManualActionOnPwdProtectedArchives, 1);
  ap.QuarantineDropped = src.flag(33, oid::kManualQuarantineDroppedArchives, true);
  ap.DetectDisallowedFiles = src.flag(42, oid::kManualScanDisallowedFilesInsideArchive, false);
  ap.DisallowedFiles = list(43, oid::kManualScanDisallowedFilesInsideArchiveList, "Disallowed Files");
  ap.ActionOnArchivesWithDisallowedFiles = src.integer(44, oid::kManualActionOnDisallowedFilesInsideArchives, 1);

  CSettings::GrayHolder gray(new CSettings::StorageGraywareScanningSettings());
  gray->m_Enabled = src.flag(34, oid::kManualGraywareScan, true);
  gray->m_Action = static_cast<int32_t>(src.integer(35, oid::kManualActionOnGrayware, 1));
  gray->m_GraywareExclusionList = list(36, oid::kManualGraywareExclusionList, "");
  gray->m_Quarantine = src.flag(37, oid::kManualQuarantineGrayware, true);
  gray->m_DoNotQuarantineList = list(38, oid::kManualGraywareQuarantineExcludedList, "");
  gray->m_Replacement = templ(39, oid::kManualGraywareScanReplacementTextTemplate);
  r.GraywareSettings = gray;

  r.UseFileTypeRecognition = src.flag(40, oid::kManualUseFileTypeRecognition, true);
  r.MaxNestedLevel = src.integer(41, oid::kManualMaxMailNestedLevel, 3);

  r.Dump();
  std::lock_guard<std::mutex> guard(m_lock);
  m_current = record;
  return true;
}

namespace test {
void SetProcessorCount(unsigned count) { g_processorCount = count; }
void SetBeforePrivateStore(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> guard(g_hookLock);
  g_beforePrivateStore = std::move(hook);
}
}  // namespace test

}  // namespace velmoran::nvstrods
