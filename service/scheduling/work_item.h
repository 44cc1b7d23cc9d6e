#pragma once
// What a row of "Scheduled Operations" becomes in the task scheduler: the
// TaskID check, the work item's name and parameters, its trigger, and where
// the on-demand scanner program is. Pure functions; any thread.
//
// A TaskID travels to the scanner as the one argument "-id:<TaskID>" and is
// part of the work item's (file) name, so only TaskIDs of 1 to
// kMaxTaskIdLength bytes without '-', '/', '\', '"', blanks or control
// characters are accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "standins/scheduler/task_scheduler.h"

namespace velmoran::scheduling {

constexpr size_t kMaxTaskIdLength = 127;
constexpr char kWorkItemPrefix[] = "NVAVMSE - ";
constexpr char kEmptyTaskName[] = "EmptyName";
constexpr char kWorkItemComment[] = "Norvane Velmoran Daemon";
constexpr char kTaskIdParameter[] = " -id:";
constexpr DWORD kWorkItemPriority = 0x20;  // normal priority class
// The on-demand scanner beside the running executable; this name and folder
// when the executable's path cannot be read.
constexpr char kScannerProgram[] = "nvstrods";
constexpr char kScannerFallbackDirectory[] = "/tmp";

// Recurrence codes of column 3; any other value runs once.
constexpr int32_t kRecurDaily = 1;
constexpr int32_t kRecurWeekly = 2;
constexpr int32_t kRecurMonthly = 3;

bool IsAcceptableTaskId(std::string_view taskId);

// Every '\', '/', ':', '*', '?', '"', '<', '>', '|' and control character
// replaced by a blank; kEmptyTaskName for an empty name.
std::string SanitiseTaskName(std::string_view name);

// kWorkItemPrefix + sanitised name + " (" + TaskID + ")", the name cut (on a
// character boundary) so that the whole fits the scheduler's name limit.
// Only for an accepted TaskID.
std::string WorkItemName(std::string_view name, std::string_view taskId);

// kTaskIdParameter + TaskID.
std::string WorkItemParameters(std::string_view taskId);

// The trigger of a row: the local date and time of `firstStart` (seconds
// since 1970 UTC) and the kind from `recurrence`. False when the time has
// no local form.
bool MakeTrigger(int32_t recurrence, int64_t firstStart, scheduler::TASK_TRIGGER* trigger);

struct ScannerLocation {
  std::string path;       // the scanner program
  std::string directory;  // its working directory
};
// The scanner in `directory`, or beside the running executable when it is
// empty; the fallback name and folder when neither is known.
ScannerLocation LocateScanner(const std::string& directory);

}  // namespace velmoran::scheduling
