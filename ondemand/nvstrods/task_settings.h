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
// Threads: ReadODSSettings runs on the main thread; GetODSSettings hands any
// thread its own counted reference; every operation takes the store's lock
// only to swap or change the current record, never around a policy request.
#include <cstdint>
#include <functional>
#include <string>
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
