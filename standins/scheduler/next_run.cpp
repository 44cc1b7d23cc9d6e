#include "standins/scheduler/next_run.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace velmoran::scheduler {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 0 = Sunday.
unsigned Weekday(int64_t days) { return static_cast<unsigned>(((days % 7) + 11) % 7); }

bool RunsOn(const TASK_TRIGGER& t, int64_t day, int64_t begin) {
  if (day < begin) return false;
  switch (t.triggerType) {
    case TASK_TIME_TRIGGER_ONCE:
      return day == begin;
    case TASK_TIME_TRIGGER_DAILY:
      return (day - begin) % t.daysInterval == 0;
    case TASK_TIME_TRIGGER_WEEKLY: {
      // Weeks count from the Sunday of the begin date's week.
      const int64_t firstSunday = begin - Weekday(begin);
      return (t.daysOfTheWeek >> Weekday(day) & 1) != 0 && ((day - firstSunday) / 7) % t.weeksInterval == 0;
    }
    case TASK_TIME_TRIGGER_MONTHLYDATE: {
      const Civil c = CivilFromDays(day);
      return (t.monthsMask >> (c.month - 1) & 1) != 0 && (t.daysMask >> (c.day - 1) & 1) != 0;
    }
  }
  return false;
}

// The local wall time `minutes` after midnight of `day`, as mktime places it.
time_t LocalStart(int64_t day, int64_t minutes) {
  const Civil c = CivilFromDays(day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = static_cast<int>(minutes / 60);
  tm.tm_min = static_cast<int>(minutes % 60);
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Nine years hold a 29th of February whatever the start.
constexpr int64_t kSearchDays = 9 * 366;

}  // namespace

std::optional<time_t> NextRunTime(const TASK_TRIGGER& t, time_t after) {
  std::tm local{};
  if (!localtime_r(&after, &local)) return std::nullopt;
  const int64_t today = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                      static_cast<unsigned>(local.tm_mday));
  const int64_t begin = DaysFromCivil(t.beginYear, t.beginMonth, t.beginDay);
  const int64_t end = (t.flags & TASK_TRIGGER_FLAG_HAS_END_DATE) != 0 ? DaysFromCivil(t.endYear, t.endMonth, t.endDay)
                                                                         : INT64_MAX;
  const int64_t startMinute = int64_t{t.startHour} * 60 + t.startMinute;
  // A repetition that began on an earlier day may still run today.
  const int64_t reachDays = (startMinute + t.minutesDuration) / 1440 + 1;
  for (int64_t day = std::max(begin, today - reachDays); day <= today + kSearchDays && day <= end; ++day) {
    if (!RunsOn(t, day, begin)) continue;
    if (t.minutesInterval == 0) {
      const time_t start = LocalStart(day, startMinute);
      if (start != -1 && start > after) return start;
      continue;
    }
    // Repetitions follow the first start by elapsed minutes.
    const time_t first = LocalStart(day, startMinute);
    if (first == -1) continue;
    if (first > after) return first;
    const int64_t step = int64_t{t.minutesInterval} * 60;
    const int64_t k = (after - first) / step + 1;
    if (k * t.minutesInterval < t.minutesDuration) return first + k * step;
  }
  return std::nullopt;
}

std::string FormatLocalTime(time_t t) {
  std::tm tm{};
  char text[64] = "";
  if (localtime_r(&t, &tm)) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
  }
  return text;
}

}  // namespace velmoran::scheduler
