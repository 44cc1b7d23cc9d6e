#include "service/scheduling/work_item.h"

#include <ctime>

#include "platform/modules/module.h"

namespace velmoran::scheduling {

namespace {
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
}  // namespace

bool IsAcceptableTaskId(std::string_view taskId) {
  if (taskId.empty() || taskId.size() > kMaxTaskIdLength) return false;
  for (char ch : taskId) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c) || c == ' ' || c == '-' || c == '/' || c == '\\' || c == '"') return false;
  }
  return true;
}

std::string SanitiseTaskName(std::string_view name) {
  if (name.empty()) return kEmptyTaskName;
  std::string out(name);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c) || std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) ch = ' ';
  }
  return out;
}

std::string WorkItemName(std::string_view name, std::string_view taskId) {
  std::string shown = SanitiseTaskName(name);
  const size_t fixed = sizeof(kWorkItemPrefix) - 1 + 2 + taskId.size() + 1;
  if (fixed + shown.size() > scheduler::kMaxWorkItemName) {
    size_t cut = scheduler::kMaxWorkItemName > fixed ? scheduler::kMaxWorkItemName - fixed : 0;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  std::string out = kWorkItemPrefix;
  out += shown;
  out += " (";
  out += taskId;
  out += ')';
  return out;
}

std::string WorkItemParameters(std::string_view taskId) {
  std::string out = kTaskIdParameter;
  out += taskId;
  return out;
}

bool MakeTrigger(int32_t recurrence, int64_t firstStart, scheduler::TASK_TRIGGER* trigger) {
  const auto t = static_cast<time_t>(firstStart);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return false;
  scheduler::TASK_TRIGGER out;
  out.beginYear = static_cast<WORD>(local.tm_year + 1900);
  out.beginMonth = static_cast<WORD>(local.tm_mon + 1);
  out.beginDay = static_cast<WORD>(local.tm_mday);
  out.startHour = static_cast<WORD>(local.tm_hour);
  out.startMinute = static_cast<WORD>(local.tm_min);
  switch (recurrence) {
    case kRecurDaily:
      out.triggerType = scheduler::TASK_TIME_TRIGGER_DAILY;
      out.daysInterval = 1;
      break;
    case kRecurWeekly:
      out.triggerType = scheduler::TASK_TIME_TRIGGER_WEEKLY;
      out.weeksInterval = 1;
      out.daysOfTheWeek = static_cast<WORD>(1u << local.tm_wday);
      break;
    case kRecurMonthly:
      out.triggerType = scheduler::TASK_TIME_TRIGGER_MONTHLYDATE;
      out.daysMask = 1u << (local.tm_mday - 1);
      out.monthsMask = 0xFFF;
      break;
    default:
      out.triggerType = scheduler::TASK_TIME_TRIGGER_ONCE;
      break;
  }
  *trigger = out;
  return true;
}

ScannerLocation LocateScanner(const std::string& directory) {
  std::string dir = directory;
  if (dir.empty()) {
    const std::string self = plat::mod::ModuleFileName(nullptr);
    const size_t slash = self.rfind('/');
    if (slash != std::string::npos) dir = self.substr(0, slash == 0 ? 1 : slash);
  }
  if (dir.empty()) return {kScannerProgram, kScannerFallbackDirectory};
  return {dir + (dir.back() == '/' ? "" : "/") + kScannerProgram, dir};
}

}  // namespace velmoran::scheduling
