#pragma once
// The task scheduler's work-item records: one file per work item, named
// after it, in <root>/var/scheduler/tasks; written whole to
// <root>/var/scheduler/tmp and renamed into place, so a reader sees the old
// record or the new one, never a part.
//
// Record format (little-endian): "VWI1", u16 version 1; five texts (u32
// length, bytes, at most kMaxWorkItemText, no NUL): comment, application,
// parameters, working directory, account; u32 priority, maximum run time,
// flags; u8 trigger count (0 or 1) and the trigger's fields in
// TASK_TRIGGER's order (WORDs as u16, DWORDs and the type as u32). Nothing
// may follow. A record that is larger than kMaxRecordBytes, truncated,
// malformed, names a relative program or another account, or holds a
// trigger that cannot run is refused.
//
// Both folders and every record must belong to root (or the account this
// process runs as) and be writable by nobody else; a record that is a
// symbolic link or not a regular file is refused and never followed.
//
// No state: each call opens what it needs. Safe from any thread; records of
// one name written concurrently end as one of the writes, whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "standins/scheduler/task_scheduler.h"

namespace velmoran::scheduler {

constexpr size_t kMaxRecordBytes = 64u * 1024u;
// What a new work item starts with: normal priority, 72 hours.
constexpr DWORD kDefaultPriority = 0x20;
constexpr DWORD kDefaultMaxRunTime = 72u * 3600u * 1000u;
// The longest repetition a trigger may ask for (a year).
constexpr DWORD kMaxRepetitionMinutes = 366u * 24u * 60u;

struct WorkItem {
  std::string comment{};
  std::string application{};
  std::string parameters{};
  std::string workingDirectory{};
  std::string account{};
  DWORD priority = kDefaultPriority;
  DWORD maxRunTime = kDefaultMaxRunTime;
  DWORD flags = 0;
  std::optional<TASK_TRIGGER> trigger{};
};

// The rule of task_scheduler.h for work-item names.
bool IsValidWorkItemName(std::string_view name);
// A text field a record may hold (bounded, no NUL).
bool IsValidText(std::string_view text);
// S_OK for a trigger that can run, else E_INVALIDARG.
HRESULT CheckTrigger(const TASK_TRIGGER& trigger);

std::vector<uint8_t> EncodeWorkItem(const WorkItem& item);
// False for anything the record format refuses (see above).
bool DecodeWorkItem(std::span<const uint8_t> bytes, WorkItem& item);

// <root>/var/scheduler/tasks, made (with its temporary folder) when missing;
// nullopt when either cannot be made or is not to be trusted.
std::optional<std::filesystem::path> TasksFolder();

// The record of `name`: S_OK; E_INVALIDARG (bad name); SCHED_E_ITEM_NOT_FOUND;
// E_ACCESSDENIED (a link, not a regular file, another owner, writable by
// others); HResultFromWin32(ERROR_INVALID_DATA) (too large or malformed);
// E_FAIL (the folder).
HRESULT ReadWorkItem(const std::string& name, WorkItem& item);
// Writes the record of `name` whole (replacing one that is there).
HRESULT WriteWorkItem(const std::string& name, const WorkItem& item);
// Removes the folder entry of `name` (never what a link points at).
HRESULT DeleteWorkItem(const std::string& name);
// Whether the folder has an entry of that name, of any kind.
bool WorkItemExists(const std::string& name);
// The names of the regular files in the folder that are valid names, in
// name order.
std::vector<std::string> ListWorkItems();

}  // namespace velmoran::scheduler
