// taskschdctl: the task scheduler's work items from the shell, for
// administrators of the machine root named by VELMORAN_ROOT.
//   taskschdctl list        every work item: name, next start (local time), state
//   taskschdctl show NAME   one work item's properties and trigger
//   taskschdctl run NAME    starts the work item now, as the runner does
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/timers/clock.h"
#include "standins/scheduler/next_run.h"
#include "standins/scheduler/runner.h"

namespace sch = velmoran::scheduler;

namespace {

std::string NextStart(const sch::WorkItem& item) {
  if (!item.trigger) return "never (no trigger)";
  const auto next = sch::NextRunTime(*item.trigger, static_cast<time_t>(plat::WallSeconds()));
  return next ? sch::FormatLocalTime(*next) : "never";
}

std::string State(const sch::WorkItem& item) {
  if ((item.flags & sch::TASK_FLAG_DISABLED) != 0) return "disabled";
  return item.trigger ? "ready" : "no trigger";
}

std::string DescribeTrigger(const sch::TASK_TRIGGER& t) {
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  char begin[64];
  std::snprintf(begin, sizeof begin, "from %04u-%02u-%02u at %02u:%02u", t.beginYear, t.beginMonth, t.beginDay,
                t.startHour, t.startMinute);
  std::string text;
  switch (t.triggerType) {
    case sch::TASK_TIME_TRIGGER_ONCE:
      text = "once";
      break;
    case sch::TASK_TIME_TRIGGER_DAILY:
      text = "daily, every " + std::to_string(t.daysInterval) + " day(s)";
      break;
    case sch::TASK_TIME_TRIGGER_WEEKLY:
      text = "weekly, every " + std::to_string(t.weeksInterval) + " week(s) on";
      for (int d = 0; d < 7; ++d) {
        if ((t.daysOfTheWeek >> d & 1) != 0) text += std::string(" ") + kDays[d];
      }
      break;
    case sch::TASK_TIME_TRIGGER_MONTHLYDATE: {
      char masks[64];
      std::snprintf(masks, sizeof masks, "monthly, days 0x%08X of months 0x%03X", static_cast<unsigned>(t.daysMask),
                    static_cast<unsigned>(t.monthsMask));
      text = masks;
      break;
    }
  }
  text += std::string(" ") + begin;
  if ((t.flags & sch::TASK_TRIGGER_FLAG_HAS_END_DATE) != 0) {
    char end[32];
    std::snprintf(end, sizeof end, " until %04u-%02u-%02u", t.endYear, t.endMonth, t.endDay);
    text += end;
  }
  if (t.minutesInterval != 0) {
    text += ", every " + std::to_string(t.minutesInterval) + " min for " + std::to_string(t.minutesDuration) + " min";
  }
  return text;
}

bool Read(const std::string& name, sch::WorkItem& item) {
  const HRESULT hr = sch::ReadWorkItem(name, item);
  if (SUCCEEDED(hr)) return true;
  std::fprintf(stderr, "taskschdctl: %s: %s (0x%08X)\n", name.c_str(),
               hr == sch::SCHED_E_ITEM_NOT_FOUND ? "no such work item" : "cannot read the work item",
               static_cast<unsigned>(hr));
  return false;
}

int List() {
  for (const std::string& name : sch::ListWorkItems()) {
    sch::WorkItem item;
    if (FAILED(sch::ReadWorkItem(name, item))) {
      std::printf("%s\t-\tunreadable\n", name.c_str());
      continue;
    }
    std::printf("%s\t%s\t%s\n", name.c_str(), NextStart(item).c_str(), State(item).c_str());
  }
  return 0;
}

int Show(const std::string& name) {
  sch::WorkItem item;
  if (!Read(name, item)) return 1;
  std::printf("Name: %s\n", name.c_str());
  std::printf("Application: %s\n", item.application.c_str());
  std::printf("Parameters: %s\n", item.parameters.c_str());
  std::printf("Working directory: %s\n", item.workingDirectory.c_str());
  std::printf("Comment: %s\n", item.comment.c_str());
  std::printf("Account: %s\n", item.account.empty() ? "(system)" : item.account.c_str());
  std::printf("Priority: 0x%X\n", static_cast<unsigned>(item.priority));
  std::printf("Maximum run time: %s\n",
              item.maxRunTime == sch::kUnlimitedRunTime ? "unlimited" : (std::to_string(item.maxRunTime) + " ms").c_str());
  std::printf("Flags: 0x%X\n", static_cast<unsigned>(item.flags));
  std::printf("Trigger: %s\n", item.trigger ? DescribeTrigger(*item.trigger).c_str() : "(none)");
  std::printf("Next start: %s\n", NextStart(item).c_str());
  std::printf("State: %s\n", State(item).c_str());
  return 0;
}

int Run(const std::string& name) {
  sch::WorkItem item;
  if (!Read(name, item)) return 1;
  plat::proc::Process process;
  const LONG rc = sch::StartWorkItem(item, process);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "taskschdctl: %s: %s (error %d)\n", name.c_str(),
                 rc == sch::ERROR_TASK_DISABLED ? "the work item is disabled" : "cannot start its program",
                 static_cast<int>(rc));
    return 1;
  }
  std::printf("started %s (pid %d)\n", name.c_str(), static_cast<int>(process.Pid()));
  process.Detach();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (argc == 2 && verb == "list") return List();
  if (argc == 3 && verb == "show") return Show(argv[2]);
  if (argc == 3 && verb == "run") return Run(argv[2]);
  std::fprintf(stderr, "usage: taskschdctl list | show NAME | run NAME\n");
  return 2;
}
