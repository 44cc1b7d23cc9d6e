#include "service/settings_xml/settings_xml.h"

#include <algorithm>
#include <charconv>
#include <variant>
#include <vector>

#include "foundation/policy/product_oids.h"
#include "foundation/settings/quarantine_settings.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/store_scan_settings.h"
#include "foundation/settings/transport_settings.h"
#include "foundation/sync/sync.h"
#include "foundation/trace/trace.h"
#include "service/settings_xml/xml_writer.h"
#include "standins/agent/nvpmapi.h"

namespace velmoran::settings_xml {
namespace {

// Longest text value read (bytes of UTF-8: 32768 characters of up to four).
constexpr uint32_t kTextValueBytes = 4 * 32768;
// Room reserved so that a build does not regrow its texts.
constexpr size_t kDocumentReserve = 32768;
constexpr size_t kRowReserve = 8192;

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Settings>\n";
constexpr std::string_view kClosing = "</Settings>\n";

// The elements are the variables of the owners' settings tables (the rows
// the programs read through, foundation/settings) and the export's own rows
// below, for the variables no program reads through a row (tables, lists a
// program reads by code, variables only the export writes); a document
// holds them in ascending OID order. A row whose OID is a suffix stands once
// for each variant of its group that has it: its OID after the variant's
// base, its names after the variant's word (the directions of the transport
// rules, the real-time and background store-scanning groups). An owner's
// row is an integer element, a text when its member is a text, and an empty
// one when it is a secret.
enum class Group { Plain, Transport, StoreScan };

enum : uint8_t { kInbound = 1, kOutbound = 2, kInternal = 4, kAllDirections = 7 };
enum : uint8_t { kRealtime = 1, kBackground = 2, kBothScans = 3 };

using Kind = SettingKind;

// The export's own rows.
struct OwnRow {
  Group group;
  uint8_t variants;  // directions or scan groups that have the row
  const char* oid;   // a suffix ("." first) or a full OID
  const char* name;
  Kind kind;
  std::span<const TableColumn> columns = {};
};

struct Variant {
  uint8_t bit;
  const char* base;
  const char* word;
};
constexpr Variant kDirections[] = {{kInbound, oid::kInboundTransport, "Inbound"},
                                   {kOutbound, oid::kOutboundTransport, "Outbound"},
                                   {kInternal, oid::kInternalTransport, "Internal"}};
constexpr Variant kScanGroups[] = {{kRealtime, oid::kRealtimeStoreScan, "Realtime"},
                                   {kBackground, oid::kBackgroundStoreScan, "Background"}};
constexpr Variant kPlain[] = {{0, "", ""}};

constexpr TableColumn kFileListColumns[] = {
    {0, "FileListActive"}, {1, "FileListName"}, {2, "FileListType"}, {3, "FileListFilter"}, {4, "FileListDescription"}};
constexpr TableColumn kMessageTemplateColumns[] = {{0, "MessageTemplateActive"},
                                                   {1, "MessageTemplateName"},
                                                   {2, "MessageTemplateSubject"},
                                                   {3, "MessageTemplateBody"},
                                                   {4, "MessageTemplateDescription"}};
constexpr TableColumn kCleanupExceptionColumns[] = {
    {0, "QCEActive"}, {1, "QCECategory"}, {2, "QCERetentionPeriod"}, {3, "QCECleanupInterval"}};
// After the direction's word.
constexpr TableColumn kSpamActionColumns[] = {{0, "SpamConfidenceLevel"}, {1, "ActionOnSpam"}};
constexpr TableColumn kManualIncludedMailboxColumns[] = {{0, "IncludedMailboxName"}};
constexpr TableColumn kManualExcludedMailboxColumns[] = {{0, "ExcludedMailboxName"}};
constexpr TableColumn kManualIncludedFolderColumns[] = {{0, "IncludedFolderName"}, {1, "IncludedWithSubFolders"}};
constexpr TableColumn kManualExcludedFolderColumns[] = {{0, "ExcludedFolderName"}, {1, "ExcludedWithSubFolders"}};
constexpr TableColumn kScheduledTaskColumns[] = {
    {0, "ScheduledTaskId"},
    {1, "ScheduledTaskActive"},
    {2, "ScheduledTaskName"},
    {3, "ScheduledTaskFrequency"},
    {4, "ScheduledTaskStartTime"},
    {5, "ScheduledScanMailboxes"},
    {6, "ScheduledScanIncludedMailboxesTable"},
    {7, "ScheduledScanExcludedMailboxesTable"},
    {8, "ScheduledScanPublicFolders"},
    {9, "ScheduledScanIncludedFoldersTable"},
    {10, "ScheduledScanExcludedFoldersTable"},
    {11, "ScheduledScanIncremental"},
    {12, "ScheduledStripAttachments"},
    {13, "ScheduledStripAttachmentsList"},
    {14, "ScheduledStripAttachmentsExcludedList"},
    {15, "ScheduledStripQuarantineAttachments"},
    {16, "ScheduledStripQuarantineExcludedList"},
    {17, "ScheduledStripAttachmentsReplacementTextTemplate"},
    {18, "ScheduledVirusScan"},
    {19, "ScheduledVirusScanAttachmentsList"},
    {20, "ScheduledVirusScanExcludedAttachmentsList"},
    {21, "ScheduledVirusScanHeuristic"},
    {22, "ScheduledVirusScanSandbox"},
    {23, "ScheduledVirusScanDisinfection"},
    {24, "ScheduledVirusScanQuarantineInfected"},
    {25, "ScheduledVirusScanQuarantineExcludedList"},
    {26, "ScheduledVirusScanReplacementTextTemplate"},
    {27, "ScheduledVirusScanInsideArchive"},
    {28, "ScheduledVirusScanInsideArchiveList"},
    {29, "ScheduledVirusScanInsideArchiveExcludedList"},
    {30, "ScheduledMaxArchiveNestedLevel"},
    {31, "ScheduledActionOnArchivesExceededNestLevels"},
    {32, "ScheduledActionOnPwdProtectedArchives"},
    {33, "ScheduledQuarantineDroppedArchives"},
    {34, "ScheduledGraywareScan"},
    {35, "ScheduledActionOnGrayware"},
    {36, "ScheduledGraywareExclusionList"},
    {37, "ScheduledQuarantineGrayware"},
    {38, "ScheduledGraywareQuarantineExcludedList"},
    {39, "ScheduledGraywareScanReplacementTextTemplate"},
    {40, "ScheduledUseFileTypeRecognition"},
    {41, "ScheduledMaxMailNestedLevel"},
    {42, "ScheduledScanDisallowedFilesInsideArchive"},
    {43, "ScheduledScanDisallowedFilesInsideArchiveList"},
    {44, "ScheduledActionOnDisallowedFilesInsideArchives"},
};

namespace t = oid::transport;
namespace s = oid::store_scan;
constexpr Group P = Group::Plain, T = Group::Transport, R = Group::StoreScan;
constexpr Kind I = Kind::Int, X = Kind::Text, B = Kind::Table;

// In ascending OID order within each group and variant.
constexpr OwnRow kOwnRows[] = {
    {P, 0, oid::kLanguage, "Language", X},
    {P, 0, oid::kFileListsTable, "FileListsTable", B, kFileListColumns},
    {P, 0, oid::kMessageTemplatesTable, "MessageTemplatesTable", B, kMessageTemplateColumns},
    {P, 0, oid::kQuarantineCleanupExceptionsTable, "QuarantineCleanupExceptionsTable", B, kCleanupExceptionColumns},
    {T, kAllDirections, t::kVirusScanSandbox, "VirusScanSandbox", I},
    {T, kAllDirections, t::kDisallowedKeywordsMessageSubject, "DisallowedKeywordsMessageSubject", X},
    {T, kAllDirections, t::kDisallowedKeywordsMessageText, "DisallowedKeywordsMessageText", X},
    {T, kInbound, t::kActionOnSpamMessageTable, "ActionOnSpamMessageTable", B, kSpamActionColumns},
    {P, 0, oid::kBackgroundVirusScanSandbox, "BackgroundVirusScanSandbox", I},
    {R, kBothScans, s::kGraywareEnabled, "GraywareScan", I},
    {R, kBothScans, s::kGraywareAction, "ActionOnGrayware", I},
    {R, kBothScans, s::kGraywareExclusionList, "GraywareExclusionList", X},
    {R, kBothScans, s::kGraywareQuarantine, "QuarantineGrayware", I},
    {R, kBothScans, s::kGraywareDoNotQuarantineList, "GraywareQuarantineExcludedList", X},
    {R, kBothScans, s::kGraywareReplacementTemplate, "GraywareScanReplacementTextTemplate", X},
    {P, 0, oid::kManualScanMailboxes, "ManualScanMailboxes", I},
    {P, 0, oid::kManualScanIncludedMailboxesTable, "ManualScanIncludedMailboxesTable", B,
     kManualIncludedMailboxColumns},
    {P, 0, oid::kManualScanExcludedMailboxesTable, "ManualScanExcludedMailboxesTable", B,
     kManualExcludedMailboxColumns},
    {P, 0, oid::kManualScanPublicFolders, "ManualScanPublicFolders", I},
    {P, 0, oid::kManualScanIncludedFoldersTable, "ManualScanIncludedFoldersTable", B, kManualIncludedFolderColumns},
    {P, 0, oid::kManualScanExcludedFoldersTable, "ManualScanExcludedFoldersTable", B, kManualExcludedFolderColumns},
    {P, 0, oid::kManualScanIncremental, "ManualScanIncremental", I},
    {P, 0, oid::kManualStripAttachments, "ManualStripAttachments", I},
    {P, 0, oid::kManualStripAttachmentsList, "ManualStripAttachmentsList", X},
    {P, 0, oid::kManualStripAttachmentsExcludedList, "ManualStripAttachmentsExcludedList", X},
    {P, 0, oid::kManualStripQuarantineAttachments, "ManualStripQuarantineAttachments", I},
    {P, 0, oid::kManualStripQuarantineExcludedList, "ManualStripQuarantineExcludedList", X},
    {P, 0, oid::kManualStripAttachmentsReplacementTextTemplate, "ManualStripAttachmentsReplacementTextTemplate", X},
    {P, 0, oid::kManualVirusScan, "ManualVirusScan", I},
    {P, 0, oid::kManualVirusScanAttachmentsList, "ManualVirusScanAttachmentsList", X},
    {P, 0, oid::kManualVirusScanExcludedAttachmentsList, "ManualVirusScanExcludedAttachmentsList", X},
    {P, 0, oid::kManualVirusScanHeuristic, "ManualVirusScanHeuristic", I},
    {P, 0, oid::kManualVirusScanSandbox, "ManualVirusScanSandbox", I},
    {P, 0, oid::kManualVirusScanDisinfection, "ManualVirusScanDisinfection", I},
    {P, 0, oid::kManualVirusScanQuarantineInfected, "ManualVirusScanQuarantineInfected", I},
    {P, 0, oid::kManualVirusScanQuarantineExcludedList, "ManualVirusScanQuarantineExcludedList", X},
    {P, 0, oid::kManualVirusScanReplacementTextTemplate, "ManualVirusScanReplacementTextTemplate", X},
    {P, 0, oid::kManualVirusScanInsideArchive, "ManualVirusScanInsideArchive", I},
    {P, 0, oid::kManualVirusScanInsideArchiveList, "ManualVirusScanInsideArchiveList", X},
    {P, 0, oid::kManualVirusScanInsideArchiveExcludedList, "ManualVirusScanInsideArchiveExcludedList", X},
    {P, 0, oid::kManualMaxArchiveNestedLevel, "ManualMaxArchiveNestedLevel", I},
    {P, 0, oid::kManualActionOnArchivesExceededNestLevels, "ManualActionOnArchivesExceededNestLevels", I},
    {P, 0, oid::kManualActionOnPwdProtectedArchives, "ManualActionOnPwdProtectedArchives", I},
    {P, 0, oid::kManualScanDisallowedFilesInsideArchive, "ManualScanDisallowedFilesInsideArchive", I},
    {P, 0, oid::kManualScanDisallowedFilesInsideArchiveList, "ManualScanDisallowedFilesInsideArchiveList", X},
    {P, 0, oid::kManualActionOnDisallowedFilesInsideArchives, "ManualActionOnDisallowedFilesInsideArchives", I},
    {P, 0, oid::kManualQuarantineDroppedArchives, "ManualQuarantineDroppedArchives", I},
    {P, 0, oid::kManualGraywareScan, "ManualGraywareScan", I},
    {P, 0, oid::kManualActionOnGrayware, "ManualActionOnGrayware", I},
    {P, 0, oid::kManualGraywareExclusionList, "ManualGraywareExclusionList", X},
    {P, 0, oid::kManualQuarantineGrayware, "ManualQuarantineGrayware", I},
    {P, 0, oid::kManualGraywareQuarantineExcludedList, "ManualGraywareQuarantineExcludedList", X},
    {P, 0, oid::kManualGraywareScanReplacementTextTemplate, "ManualGraywareScanReplacementTextTemplate", X},
    {P, 0, oid::kManualUseFileTypeRecognition, "ManualUseFileTypeRecognition", I},
    {P, 0, oid::kManualMaxMailNestedLevel, "ManualMaxMailNestedLevel", I},
    {P, 0, oid::kScheduledTasksTable, "ScheduledTasksTable", B, kScheduledTaskColumns},
};

void AddElement(std::vector<ExportedSetting>& out, const Variant& variant, const char* oidText, const char* name,
                Kind kind, std::span<const TableColumn> columns) {
  const bool suffix = oidText[0] == '.';
  const std::string word = suffix ? variant.word : "";
  ExportedSetting& e = out.emplace_back();
  e.oid = suffix ? std::string(variant.base) + oidText : oidText;
  e.name = word + name;
  e.kind = kind;
  for (const TableColumn& c : columns) e.columnNames.push_back(word + std::string(c.name));
  for (size_t i = 0; i < columns.size(); ++i) e.columns.push_back({columns[i].index, e.columnNames[i]});
}

// An owner's rows, once for each of the variants.
template <class V>
void AddRows(std::vector<ExportedSetting>& out, std::span<const settings::Row<V>> rows,
             std::span<const Variant> variants = kPlain) {
  for (const Variant& v : variants)
    for (const settings::Row<V>& row : rows) {
      const bool text = std::holds_alternative<std::string V::*>(row.field);
      const Kind kind = row.secret ? Kind::Secret : text ? Kind::Text : Kind::Int;
      AddElement(out, v, row.oid, row.label, kind, {});
    }
}

void AddTables(std::vector<ExportedSetting>& out, std::span<const settings::GroupTable> tables) {
  for (const Variant& v : kScanGroups)
    for (const settings::GroupTable& table : tables) AddElement(out, v, table.suffix, table.label, B, table.columns);
}

void AddOwnRows(std::vector<ExportedSetting>& out) {
  for (const OwnRow& row : kOwnRows) {
    std::span<const Variant> variants = kPlain;
    if (row.group == Group::Transport) variants = kDirections;
    if (row.group == Group::StoreScan) variants = kScanGroups;
    for (const Variant& v : variants)
      if (row.group == Group::Plain || (row.variants & v.bit))
        AddElement(out, v, row.oid, row.name, row.kind, row.columns);
  }
}

// Numerically, component by component; a prefix comes first.
bool OidBefore(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  for (;;) {
    uint64_t x = 0, y = 0;
    for (; i < a.size() && a[i] != '.'; ++i) x = x * 10 + static_cast<uint64_t>(a[i] - '0');
    for (; j < b.size() && b[j] != '.'; ++j) y = y * 10 + static_cast<uint64_t>(b[j] - '0');
    if (x != y) return x < y;
    const bool aEnd = i >= a.size(), bEnd = j >= b.size();
    if (aEnd || bEnd) return aEnd && !bEnd;
    ++i;
    ++j;
  }
}

bool Under(const std::string& oidText, std::string_view root) {
  return oidText.size() > root.size() && oidText.compare(0, root.size(), root) == 0 && oidText[root.size()] == '.';
}

// Every element of the all-settings document, in document order.
std::vector<ExportedSetting> AllElements() {
  std::vector<ExportedSetting> out;
  AddRows(out, settings::GeneralRows());
  AddRows(out, settings::QuarantineRows());
  AddRows(out, settings::QuarantineManagerRows());
  AddRows(out, settings::ScipRows());
  AddRows(out, settings::DirectionRows(), kDirections);
  AddRows(out, settings::SpamRowsBeforeTable(), std::span(kDirections).first(1));
  AddRows(out, settings::SpamRowsAfterTable(), std::span(kDirections).first(1));
  AddRows(out, settings::DisclaimerRows(), std::span(kDirections).subspan(1, 1));
  AddRows(out, settings::StoreScanRows(), kScanGroups);
  AddTables(out, settings::MailboxTables());
  AddTables(out, settings::FolderTables());
  AddRows(out, settings::RealtimeScanRows());
  AddRows(out, settings::BackgroundScanRows());
  AddOwnRows(out);
  std::stable_sort(out.begin(), out.end(),
                   [](const ExportedSetting& a, const ExportedSetting& b) { return OidBefore(a.oid, b.oid); });
  return out;
}

// The store document leaves out the transport rules, the transport document
// the store scanning.
std::vector<ExportedSetting> MakeElements(SettingsDocument which) {
  std::vector<ExportedSetting> out = AllElements();
  const std::string_view left = which == SettingsDocument::Storage     ? oid::kTransportSettings
                                : which == SettingsDocument::Transport ? oid::kStoreScanning
                                                                       : "";
  if (!left.empty()) std::erase_if(out, [&](const ExportedSetting& e) { return Under(e.oid, left); });
  return out;
}

NvReadWriteLock g_settingsXmlLock;
std::shared_ptr<const std::string> g_allSettingsXml;
std::shared_ptr<const std::string> g_storageSettingsXml;
std::shared_ptr<const std::string> g_transportSettingsXml;

std::shared_ptr<const std::string>& Slot(SettingsDocument which) {
  switch (which) {
    case SettingsDocument::Storage: return g_storageSettingsXml;
    case SettingsDocument::Transport: return g_transportSettingsXml;
    case SettingsDocument::All: break;
  }
  return g_allSettingsXml;
}

// Scratch space for one text value; builds run on one thread at a time, but
// a thread of its own keeps tests and tools free of that rule.
char* TextBuffer() {
  thread_local std::vector<char> buffer(kTextValueBytes);
  return buffer.data();
}

void WriteIntElement(std::string& document, std::string_view name, int32_t value, int indent) {
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  WriteXmlElement(document, name, std::string_view(digits, static_cast<size_t>(r.ptr - digits)), indent);
}

// Column type codes of the policy library: 2-5 and its own text code are
// read as text, 7, 8 and 10 as integers; other columns give no cell.
enum class CellKind { Text, Int, None };
CellKind CellKindOf(uint32_t type) {
  if ((type >= 2 && type <= 5) || type == ZBP_TYPE_STRING) return CellKind::Text;
  if (type == 7 || type == 8 || type == 10) return CellKind::Int;
  return CellKind::None;
}

// Closes a policy variable when it goes.
struct HeldVar {
  ZbPolicyVar var = nullptr;
  ~HeldVar() {
    if (var) ZbpClose(var);
  }
};

void Build(SettingsDocument which, PolicySession session, const char* builder) {
  NVTRACE("", TRACE_INFO, 0, "%s()\n", builder);
  if (!session) return;
  std::string document, rowBuffer;
  document.reserve(kDocumentReserve);
  rowBuffer.reserve(kRowReserve);
  document += kDeclaration;
  for (const ExportedSetting& e : ExportedSettings(which)) {
    switch (e.kind) {
      case Kind::Int: WriteIntSetting(document, session, e.oid.c_str(), e.name); break;
      case Kind::Text: WriteStringSetting(document, session, e.oid.c_str(), e.name); break;
      case Kind::Table: PolicyTableToXml(document, rowBuffer, session, e.oid.c_str(), e.name, e.columns); break;
      case Kind::Secret: WriteXmlElement(document, e.name, {}, 1); break;
    }
  }
  document += kClosing;
  auto built = std::make_shared<const std::string>(std::move(document));
  NvWriteGuard guard(g_settingsXmlLock);
  Slot(which).swap(built);
  // The previous document goes with `built` after the lock, or stays with
  // the readers that still hold it.
}

}  // namespace

bool WriteIntSetting(std::string& document, PolicySession session, const char* oid, std::string_view name) {
  int32_t value = 0;
  if (const int32_t rc = ZbpGetPolicyInt(session, oid, &value, 0); rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetPolicyInt('%s') Failed: %d\n", oid, rc);
    return false;
  }
  WriteIntElement(document, name, value, 1);
  return true;
}

bool WriteStringSetting(std::string& document, PolicySession session, const char* oid, std::string_view name) {
  char* buffer = TextBuffer();
  if (const int32_t rc = ZbpGetPolicyStringW(session, oid, buffer, kTextValueBytes, ""); rc != ZBP_OK) {
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetPolicyStringW('%s') Failed: %d\n", oid, rc);
    return false;
  }
  WriteXmlElement(document, name, buffer, 1);
  return true;
}

bool PolicyTableToXml(std::string& document, std::string& rowBuffer, PolicySession session, const char* oid,
                      std::string_view table, std::span<const TableColumn> columns) {
  HeldVar held;
  if (const int32_t rc = ZbpGetPolicy(session, oid, &held.var); rc != ZBP_OK) {
    held.var = nullptr;
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetPolicy('%s') Failed: %d\n", oid, rc);
    return false;
  }
  uint32_t rows = 0, columnCount = 0;
  if (const int32_t rc = ZbpGetTableDimensions(held.var, &rows, &columnCount); rc != ZBP_OK || columnCount == 0) {
    NVTRACE("", TRACE_ERROR, 0, "ZbpGetTableDimensions('%s') Failed: err:%d (%d,%d)\n", oid, rc, static_cast<int>(rows),
            static_cast<int>(columnCount));
    return false;
  }
  if (rows == 0) {
    document += "  <";
    document += table;
    document += " />\n";
    return true;
  }
  // The requested columns by index, each with its kind.
  struct Requested {
    std::string_view name;
    CellKind kind = CellKind::None;
    bool used = false;
  };
  std::vector<Requested> byIndex(columnCount);
  for (const TableColumn& c : columns) {
    if (c.name.empty()) return false;
    if (c.index >= columnCount) {
      NVTRACE("", TRACE_ERROR, 0, "Bad column (%d) requested from table '%s'\n", static_cast<int>(c.index), oid);
      return false;
    }
    if (byIndex[c.index].used) return false;
    byIndex[c.index] = {c.name, CellKind::None, true};
  }
  for (uint32_t i = 0; i < columnCount; ++i) {
    if (!byIndex[i].used) continue;
    uint32_t type = 0;
    if (const int32_t rc = ZbpGetColumnType(held.var, i, &type); rc != ZBP_OK) {
      NVTRACE("", TRACE_ERROR, 0, "ZbpGetColumnType('%s',%d) Failed: %d\n", oid, static_cast<int>(i), rc);
      return false;
    }
    byIndex[i].kind = CellKindOf(type);
  }
  document += "  <";
  document += table;
  document += ">\n";
  char* buffer = TextBuffer();
  for (uint32_t r = 0; r < rows; ++r) {
    rowBuffer.clear();
    size_t written = 0;
    for (uint32_t i = 0; i < columnCount; ++i) {
      const Requested& c = byIndex[i];
      if (!c.used) continue;
      if (c.kind == CellKind::Text) {
        if (const int32_t rc = ZbpGetCellStringW(held.var, r, i, buffer, kTextValueBytes); rc != ZBP_OK) {
          NVTRACE("", TRACE_ERROR, 0, "ZbpGetCellStringW('%s',%d,%d) Failed: %d\n", oid, static_cast<int>(r),
                  static_cast<int>(i), rc);
          continue;
        }
        WriteXmlElement(rowBuffer, c.name, buffer, 3);
        ++written;
      } else if (c.kind == CellKind::Int) {
        int32_t value = 0;
        if (const int32_t rc = ZbpGetCellInt(held.var, r, i, &value); rc != ZBP_OK) {
          NVTRACE("", TRACE_ERROR, 0, "ZbpGetCellInt('%s',%d,%d) Failed: %d\n", oid, static_cast<int>(r),
                  static_cast<int>(i), rc);
          continue;
        }
        WriteIntElement(rowBuffer, c.name, value, 3);
        ++written;
      }
    }
    if (written != columns.size()) continue;
    document += "    <x";
    document += table;
    document += ">\n";
    document += rowBuffer;
    document += "    </x";
    document += table;
    document += ">\n";
  }
  document += "  </";
  document += table;
  document += ">\n";
  return true;
}

void saveAllSettings2Xml(PolicySession session) { Build(SettingsDocument::All, session, "saveAllSettings2Xml"); }
void saveStorageSettings2Xml(PolicySession session) {
  Build(SettingsDocument::Storage, session, "saveStorageSettings2Xml");
}
void saveTransportSettings2Xml(PolicySession session) {
  Build(SettingsDocument::Transport, session, "saveTransportSettings2Xml");
}

const std::vector<ExportedSetting>& ExportedSettings(SettingsDocument which) {
  // Resolved once; the names of a setting's columns point into its own
  // strings, so the lists are never copied.
  static const std::vector<ExportedSetting> lists[] = {MakeElements(SettingsDocument::All),
                                                       MakeElements(SettingsDocument::Storage),
                                                       MakeElements(SettingsDocument::Transport)};
  return lists[static_cast<int>(which)];
}

std::shared_ptr<const std::string> CachedSettingsXml(SettingsDocument which) {
  NvReadGuard guard(g_settingsXmlLock);
  return Slot(which);
}

namespace test {
void ResetCachedSettingsXml() {
  std::shared_ptr<const std::string> all, storage, transport;
  NvWriteGuard guard(g_settingsXmlLock);
  all.swap(g_allSettingsXml);
  storage.swap(g_storageSettingsXml);
  transport.swap(g_transportSettingsXml);
}
}  // namespace test

}  // namespace velmoran::settings_xml
