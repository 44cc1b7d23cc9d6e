#pragma once
// When a trigger runs: its start times in local time (the TZ of the process,
// daylight saving included, through the C library's mktime), so a daily
// item at 09:00 runs at 09:00 on the wall clock on both sides of a change.
// A start time that falls into the hour skipped in spring runs when mktime
// puts it (one hour later).
//
// Pure functions; safe from any thread (mktime/localtime_r).
#include <ctime>
#include <optional>
#include <string>

#include "standins/scheduler/task_scheduler.h"

namespace velmoran::scheduler {

// The first start time of `trigger` strictly after `after` (seconds since
// 1970), or nullopt when it has none left (a past ONCE, an end date passed,
// a date that never comes within nine years such as the 31st of February).
// The trigger must pass CheckTrigger.
std::optional<time_t> NextRunTime(const TASK_TRIGGER& trigger, time_t after);

// "YYYY-MM-DD HH:MM" in local time.
std::string FormatLocalTime(time_t t);

}  // namespace velmoran::scheduler
