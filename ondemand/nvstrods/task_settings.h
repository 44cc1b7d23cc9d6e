#pragma once
// The task settings of the on-demand scanner: the record of one task read
// from "Scheduled Operations" (a scheduled task, found by its TaskID in
// column 0, case-insensitive, first row wins) or from the manual-scan
// variables (a manual or initial scan), and the scanner's bookkeeping in
// the private scheduled-tasks table (column 1 postponed, column 2 the last
// report's file name) and the private initial-scanning flag.
//
// List cells of a scheduled task hold one entry per line: a name, quoted
// or not ("" inside quotes is one quote), then attributes after commas;
// ParseCellList reads them.
//
// The private table is read, changed and stored whole by several writers
// (the main thread, the report writer, the protection service's clean-up):
// each write reads it anew, changes one cell and stores it against the
// change number it was read at, and reads again when another writer stored
// it meanwhile (kTableWriteAttempts in all, pausing a little longer each
// time).
//
// Each setting of a task is a row (TaskRows, GraywareRows): its column of
// "Scheduled Operations", its manual-scan variable, its name in traces and
// the member it fills. The member's initialiser (ods_settings.h) is the
// setting's default: a value that is missing or cannot be read keeps it. A
// flag is an integer whose non-zero value is true; a match list or template
// is read as a name and becomes a copy of the store's entry of that name (an
// empty, inactive one when none bears it). ReadTaskRows reads rows through
// an ITaskSource: the task's row of the table, or the manual-scan variables.
//
// Threads: ReadODSSettings runs on the main thread; GetODSSettings hands any
// thread its own counted reference; every operation takes the store's lock
// only to swap or change the current record, never around a policy request.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "foundation/agent/nvma_connection.h"
#include "ondemand/common/ods_settings.h"
#include "standins/agent/nvpmapi.h"

class CSettings;

namespace velmoran::nvstrods {

// Attempts of one private-table write before it gives up.
inline constexpr int kTableWriteAttempts = 50;
// Columns of the private scheduled-tasks table.
inline constexpr uint32_t kPrivateColumnTaskId = 0;
inline constexpr uint32_t kPrivateColumnPostponed = 1;
inline constexpr uint32_t kPrivateColumnReport = 2;

struct CellListItem {
  std::string Name;
  std::vector<std::string> Attributes;
};
void ParseCellList(const std::string& text, std::vector<CellListItem>& out);
// A folder-list or mailbox-list cell's entries added to `table`.
void ReadFolderListText(const std::string& text, CFolderTable& table);
void ReadMailboxListText(const std::string& text, CMailboxTable& table);

// Where a task's rows are read from. Each call gives 0, or an error and
// leaves the value untouched (ZBP_E_NO_OID for a variable nobody has set).
class ITaskSource {
 public:
  virtual ~ITaskSource() = default;
  virtual int32_t Integer(uint32_t column, const char* oid, int32_t& value) = 0;
  virtual int32_t Text(uint32_t column, const char* oid, std::string& value) = 0;
};

// The named file lists and templates a task's names select.
struct NamedEntries {
  std::vector<CMatchlistEntry> lists;
  std::vector<CTemplateEntry> templates;
  // Copies of the entry of that name, without regard to case; an empty,
  // inactive entry when none bears it.
  CMatchlistEntry list(const std::string& name) const;
  CTemplateEntry templ(const std::string& name) const;
};

// A member of a values struct, or of one of its groups, by reference.
template <class M>
struct MemberOfTraits;
template <class T, class C>
struct MemberOfTraits<T C::*> {
  using Class = C;
  using Type = T;
};
template <auto Member>
typename MemberOfTraits<decltype(Member)>::Type& At(typename MemberOfTraits<decltype(Member)>::Class& v) {
  return v.*Member;
}
template <auto Group, auto Member>
typename MemberOfTraits<decltype(Member)>::Type& At(typename MemberOfTraits<decltype(Group)>::Class& v) {
  return (v.*Group).*Member;
}

template <class V>
using TaskField = std::variant<bool& (*)(V&), uint32_t& (*)(V&), CMatchlistEntry& (*)(V&), CTemplateEntry& (*)(V&)>;

template <class V>
struct TaskRow {
  uint32_t column;    // of "Scheduled Operations"
  const char* oid;    // the manual-scan variable
  const char* label;  // its name in traces
  TaskField<V> field;
};

std::span<const TaskRow<ods::ODSSettingsValues>> TaskRows();
std::span<const TaskRow<ods::GraywareGroup>> GraywareRows();

// Reads the rows into `values`, whose members hold their defaults; the names
// of lists and templates resolve in `named`.
void ReadTaskRows(std::span<const TaskRow<ods::ODSSettingsValues>> rows, ITaskSource& source, const NamedEntries& named,
                  ods::ODSSettingsValues& values);
void ReadTaskRows(std::span<const TaskRow<ods::GraywareGroup>> rows, ITaskSource& source, const NamedEntries& named,
                  ods::GraywareGroup& values);

class TaskSettingsStore {
 public:
  // `settings` gives the file lists and message templates that the task's
  // list and template names select (may be null: every list is empty).
  TaskSettingsStore(NvmaConnection* session, CSettings* settings);
  TaskSettingsStore(const TaskSettingsStore&) = delete;
  TaskSettingsStore& operator=(const TaskSettingsStore&) = delete;

  // Reads a new record for the TaskID (empty: a manual or initial scan) and
  // makes it the current one; false leaves the current one.
  bool ReadODSSettings(const std::string& taskId);
  ods::ODSSettingsPtr GetODSSettings() const;

  bool SetTaskPostponed(const std::string& taskId, bool postponed);
  bool SetTaskReport(const std::string& taskId, const std::string& reportFile);
  void ResetInitialScanningFlag();

  // The row of the TaskID in the table (opened into `table`, which the
  // caller closes on true); `create` appends a row when none matches.
  bool FindScheduledTaskRow(const char* tableOid, const std::string& taskId, ZbPolicyVar& table, uint32_t& row,
                            bool create);

 private:
  HNVMAMODULE session() const { return m_session != nullptr ? m_session->session() : nullptr; }
  // FindScheduledTaskRow that also tells whether the table was made anew
  // (it did not exist yet: storing it cannot be checked against others).
  bool FindRow(const char* tableOid, const std::string& taskId, ZbPolicyVar& table, uint32_t& row, bool create,
               bool* madeTable);
  enum class Write { Done, Failed, Changed };
  Write WritePrivateCellOnce(const std::string& taskId, uint32_t column, const std::function<int32_t(ZbPolicyVar, uint32_t)>& set,
                             const std::string& what);
  bool WritePrivateCell(const std::string& taskId, uint32_t column, const std::function<int32_t(ZbPolicyVar, uint32_t)>& set,
                        const std::string& what);

  NvmaConnection* m_session;
  CSettings* m_settings;
  mutable std::mutex m_lock;  // guards m_current
  ods::ODSSettingsPtr m_current;
};

namespace test {
// Fixes the processor count that ConcurrentTransactionsCount is made from
// (0: the system's).
void SetProcessorCount(unsigned count);
// Called before each store of the private table with the attempt number.
void SetBeforePrivateStore(std::function<void(int attempt)> hook);
}  // namespace test

}  // namespace velmoran::nvstrods
