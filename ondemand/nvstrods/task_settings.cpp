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

// A task's settings from its row of "Scheduled Operations", or from the
// manual-scan variables; without a session every manual setting is missing.
class PolicyTaskSource : public ITaskSource {
 public:
  PolicyTaskSource(HNVMAMODULE session, ZbPolicyVar table, uint32_t row)
      : m_session(session), m_table(table), m_row(row) {}

  bool scheduled() const { return m_table != nullptr; }

  int32_t Integer(uint32_t column, const char* oid, int32_t& value) override {
    int32_t read = value;
    int32_t rc = ZBP_E_NO_OID;
    if (scheduled()) {
      rc = ZbpGetCellInt(m_table, m_row, column, &read);
      if (rc != ZBP_OK) CellError(column, rc);
    } else if (m_session != nullptr) {
      rc = ZbpGetPolicyInt(m_session, oid, &read, value);
      if (rc != ZBP_OK && !PolicyVariableMissing(rc)) ReportReadError(oid, rc);
    }
    if (rc == ZBP_OK) value = read;
    return rc;
  }

  int32_t Text(uint32_t column, const char* oid, std::string& value) override {
    std::string buffer(kTextBytes, '\0');
    int32_t rc = ZBP_E_NO_OID;
    if (scheduled()) {
      rc = ZbpGetCellStringW(m_table, m_row, column, buffer.data(), kTextBytes);
      if (rc != ZBP_OK) CellError(column, rc);
    } else if (m_session != nullptr && oid != nullptr) {
      rc = ZbpGetPolicyStringW(m_session, oid, buffer.data(), kTextBytes, value.c_str());
      if (rc != ZBP_OK && !PolicyVariableMissing(rc)) ReportReadError(oid, rc);
    }
    if (rc != ZBP_OK) return rc;
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    value = std::move(buffer);
    return rc;
  }

 private:
  void CellError(uint32_t column, int32_t rc) const {
    NVTRACE("", TRACE_ERROR, 1, "Failed reading the policy table cell {%d:%d} with error: %d\n",
            static_cast<int>(m_row), static_cast<int>(column), rc);
  }

  HNVMAMODULE m_session;
  ZbPolicyVar m_table;
  uint32_t m_row;
};

template <class V>
void ReadRowsInto(std::span<const TaskRow<V>> rows, ITaskSource& source, const NamedEntries& named, V& values) {
  for (const TaskRow<V>& row : rows) {
    std::visit(
        [&](auto member) {
          auto& value = member(values);
          using M = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, uint32_t>) {
            int32_t raw = static_cast<int32_t>(value);
            if (source.Integer(row.column, row.oid, raw) != 0) return;
            if constexpr (std::is_same_v<M, bool>)
              value = raw != 0;
            else
              value = static_cast<uint32_t>(raw);
          } else {
            // The member holds its default's name until the read looks it up.
            std::string name = value.m_name;
            source.Text(row.column, row.oid, name);
            if constexpr (std::is_same_v<M, CMatchlistEntry>)
              value = named.list(name);
            else
              value = named.templ(name);
          }
        },
        row.field);
  }
}

// Reads the included and excluded tables of a selection: for a scheduled
// task from the two cells after its mode's column, else from the manual
// scan's policy tables.
template <class Table>
void ReadSelectionTables(PolicyTaskSource& source, CSettings* settings, uint32_t modeColumn, const char* includedOid,
                         const char* excludedOid, ods::StoreSelection<Table>& selection) {
  const char* oids[2] = {includedOid, excludedOid};
  Table* tables[2] = {selection.Included.get(), selection.Excluded.get()};
  for (uint32_t i = 0; i < 2; ++i) {
    if (source.scheduled()) {
      std::string cell;
      source.Text(modeColumn + 1 + i, nullptr, cell);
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

using TaskValues = ods::ODSSettingsValues;
using TaskStrip = ods::AttachFilteringGroup;
using TaskVirus = ods::VirusScanningGroup;
using TaskArchive = ods::ArchiveProcessingGroup;
using TaskGray = ods::GraywareGroup;

// In the order of the table's columns; the selections' tables follow their
// modes' columns.
const TaskRow<TaskValues> kTaskRows[] = {
    {5, oid::kManualScanMailboxes, "Mailboxes.Mode", &At<&TaskValues::Mailboxes, &ods::MailboxSelection::Mode>},
    {8, oid::kManualScanPublicFolders, "PublicFolders.Mode",
     &At<&TaskValues::PublicFolders, &ods::FolderSelection::Mode>},
    {11, oid::kManualScanIncremental, "IncrementalScan", &At<&TaskValues::IncrementalScan>},
    {12, oid::kManualStripAttachments, "AttachFiltering.Enabled",
     &At<&TaskValues::AttachFiltering, &TaskStrip::Enabled>},
    {13, oid::kManualStripAttachmentsList, "AttachFiltering.AttachmentsToStrip",
     &At<&TaskValues::AttachFiltering, &TaskStrip::AttachmentsToStrip>},
    {14, oid::kManualStripAttachmentsExcludedList, "AttachFiltering.Exclusions",
     &At<&TaskValues::AttachFiltering, &TaskStrip::Exclusions>},
    {15, oid::kManualStripQuarantineAttachments, "AttachFiltering.Quarantine",
     &At<&TaskValues::AttachFiltering, &TaskStrip::Quarantine>},
    {16, oid::kManualStripQuarantineExcludedList, "AttachFiltering.QuarantineExclusions",
     &At<&TaskValues::AttachFiltering, &TaskStrip::QuarantineExclusions>},
    {17, oid::kManualStripAttachmentsReplacementTextTemplate, "AttachFiltering.Replacement",
     &At<&TaskValues::AttachFiltering, &TaskStrip::Replacement>},
    {18, oid::kManualVirusScan, "VirusScanning.Enabled", &At<&TaskValues::VirusScanning, &TaskVirus::Enabled>},
    {19, oid::kManualVirusScanAttachmentsList, "VirusScanning.AttachmentsToScan",
     &At<&TaskValues::VirusScanning, &TaskVirus::AttachmentsToScan>},
    {20, oid::kManualVirusScanExcludedAttachmentsList, "VirusScanning.Exclusions",
     &At<&TaskValues::VirusScanning, &TaskVirus::Exclusions>},
    {21, oid::kManualVirusScanHeuristic, "VirusScanning.HeuristicScanning",
     &At<&TaskValues::VirusScanning, &TaskVirus::HeuristicScanning>},
    {23, oid::kManualVirusScanDisinfection, "VirusScanning.AttemptToDisinfect",
     &At<&TaskValues::VirusScanning, &TaskVirus::AttemptToDisinfect>},
    {24, oid::kManualVirusScanQuarantineInfected, "VirusScanning.Quarantine",
     &At<&TaskValues::VirusScanning, &TaskVirus::Quarantine>},
    {25, oid::kManualVirusScanQuarantineExcludedList, "VirusScanning.QuarantineExclusions",
     &At<&TaskValues::VirusScanning, &TaskVirus::QuarantineExclusions>},
    {26, oid::kManualVirusScanReplacementTextTemplate, "VirusScanning.Replacement",
     &At<&TaskValues::VirusScanning, &TaskVirus::Replacement>},
    {27, oid::kManualVirusScanInsideArchive, "ArchiveProcessing.Enabled",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::Enabled>},
    {28, oid::kManualVirusScanInsideArchiveList, "ArchiveProcessing.AttachmentsToScan",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::AttachmentsToScan>},
    {29, oid::kManualVirusScanInsideArchiveExcludedList, "ArchiveProcessing.Exclusions",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::Exclusions>},
    {30, oid::kManualMaxArchiveNestedLevel, "ArchiveProcessing.MaxNestedLevel",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::MaxNestedLevel>},
    {31, oid::kManualActionOnArchivesExceededNestLevels, "ArchiveProcessing.ActionOnExceededNestLevels",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::ActionOnExceededNestLevels>},
    {32, oid::kManualActionOnPwdProtectedArchives, "ArchiveProcessing.ActionOnPwdProtectedArchives",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::ActionOnPwdProtectedArchives>},
    {33, oid::kManualQuarantineDroppedArchives, "ArchiveProcessing.QuarantineDropped",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::QuarantineDropped>},
    {40, oid::kManualUseFileTypeRecognition, "UseFileTypeRecognition", &At<&TaskValues::UseFileTypeRecognition>},
    {41, oid::kManualMaxMailNestedLevel, "MaxNestedLevel", &At<&TaskValues::MaxNestedLevel>},
    {42, oid::kManualScanDisallowedFilesInsideArchive, "ArchiveProcessing.DetectDisallowedFiles",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::DetectDisallowedFiles>},
    {43, oid::kManualScanDisallowedFilesInsideArchiveList, "ArchiveProcessing.DisallowedFiles",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::DisallowedFiles>},
    {44, oid::kManualActionOnDisallowedFilesInsideArchives, "ArchiveProcessing.ActionOnArchivesWithDisallowedFiles",
     &At<&TaskValues::ArchiveProcessing, &TaskArchive::ActionOnArchivesWithDisallowedFiles>},
};

const TaskRow<TaskGray> kGraywareRows[] = {
    {34, oid::kManualGraywareScan, "Grayware.Enabled", &At<&TaskGray::Enabled>},
    {35, oid::kManualActionOnGrayware, "Grayware.Action", &At<&TaskGray::Action>},
    {36, oid::kManualGraywareExclusionList, "Grayware.ExclusionList", &At<&TaskGray::ExclusionList>},
    {37, oid::kManualQuarantineGrayware, "Grayware.Quarantine", &At<&TaskGray::Quarantine>},
    {38, oid::kManualGraywareQuarantineExcludedList, "Grayware.DoNotQuarantineList",
     &At<&TaskGray::DoNotQuarantineList>},
    {39, oid::kManualGraywareScanReplacementTextTemplate, "Grayware.Replacement", &At<&TaskGray::Replacement>},
};

}  // namespace

// ---- rows ----

std::span<const TaskRow<ods::ODSSettingsValues>> TaskRows() { return kTaskRows; }
std::span<const TaskRow<ods::GraywareGroup>> GraywareRows() { return kGraywareRows; }

void ReadTaskRows(std::span<const TaskRow<ods::ODSSettingsValues>> rows, ITaskSource& source, const NamedEntries& named,
                  ods::ODSSettingsValues& values) {
  ReadRowsInto(rows, source, named, values);
}

void ReadTaskRows(std::span<const TaskRow<ods::GraywareGroup>> rows, ITaskSource& source, const NamedEntries& named,
                  ods::GraywareGroup& values) {
  ReadRowsInto(rows, source, named, values);
}

CMatchlistEntry NamedEntries::list(const std::string& name) const {
  for (const auto& e : lists)
    if (!name.empty() && strcasecmp(e.m_name.c_str(), name.c_str()) == 0) return e;
  return {};
}

CTemplateEntry NamedEntries::templ(const std::string& name) const {
  for (const auto& e : templates)
    if (!name.empty() && strcasecmp(e.m_name.c_str(), name.c_str()) == 0) return e;
  return {};
}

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
  PolicyTaskSource src(s, table, row);
  ods::ODSSettings& r = *record;
  if (!taskId.empty()) {
    r.TaskID = taskId;
    src.Text(2, nullptr, r.TaskName);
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
  ReadTaskRows(TaskRows(), src, named, r);
  ReadSelectionTables(src, m_settings, 5, oid::kManualScanIncludedMailboxesTable,
                      oid::kManualScanExcludedMailboxesTable, r.Mailboxes);
  ReadSelectionTables(src, m_settings, 8, oid::kManualScanIncludedFoldersTable, oid::kManualScanExcludedFoldersTable,
                      r.PublicFolders);

  ods::GraywareGroup grayware;
  ReadTaskRows(GraywareRows(), src, named, grayware);
  CSettings::GrayHolder gray(new CSettings::StorageGraywareScanningSettings());
  gray->m_Enabled = grayware.Enabled;
  gray->m_Action = static_cast<int32_t>(grayware.Action);
  gray->m_GraywareExclusionList = std::move(grayware.ExclusionList);
  gray->m_Quarantine = grayware.Quarantine;
  gray->m_DoNotQuarantineList = std::move(grayware.DoNotQuarantineList);
  gray->m_Replacement = std::move(grayware.Replacement);
  r.GraywareSettings = gray;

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
