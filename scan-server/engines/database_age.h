#pragma once
// The age of the engines' databases: the check that warns when the newest
// one is too old, and the date parsing it needs. The newest date comes from
// the engines statistics table in policy (oid::kEnginesStatistics: column 0
// engine id, 1 name, 4 last update, 5 database date, 11 database version).
#include <cstdint>
#include <ctime>

#include "standins/agent/nvma.h"

namespace nvavsd {

// Reads the table through the agent session `module` at most once an hour
// unless forced, and raises alert 340 at severity `alertSeverity` (0: none)
// when the newest database is more than `olderThanDays` days old. 0 when
// checked or skipped; -1 when the table cannot be read or the newest date
// lies in the future.
int check_db_age_and_alert(bool force, HNVMAMODULE module, uint32_t olderThanDays, uint32_t alertSeverity);
// Forgets the time of the last check (tests).
void reset_db_age_check();

// Date orders of parse_date_text.
constexpr int kMonthDayYear = 0;
constexpr int kYearMonthDay = 1;
constexpr int kDayMonthYear = 2;
// Three tokens separated by " ,-./"; the month may be a (short) name. 0, or -1.
int parse_date_text(const char* text, int* year, int* month, int* day, int order);
// Local time of 00:00:00 of the day, daylight saving time taken as not in
// effect.
time_t make_date_time(int year, int month, int day);

}  // namespace nvavsd
