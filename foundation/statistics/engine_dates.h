#pragma once
// The dates of the engines' virus definition databases as the scan server
// publishes them in its engines statistics table (velmoran::oid::
// kEnginesStatistics: column 0 engine id, 1 name, 4 last update, 5 database
// date, 11 database version), read by the scan server's age alert and by the
// console plug-in's notice. A row's date text is column 11 when it is not
// empty, else column 5, cut at its last "_" and read year-month-day; the
// row's time is local midnight of that date (daylight saving time taken as
// not in effect).
//
// Plain functions without state; any thread.
#include <cstdint>
#include <ctime>

#include "standins/agent/nvpmapi.h"

namespace velmoran::stats {

// Days after which a database counts as outdated when the policy does not
// say (velmoran::oid::kNotifyWhenDbOlderThan).
inline constexpr uint32_t kDefaultDbAgeLimitDays = 5;

// Date orders of parse_date_text.
constexpr int kMonthDayYear = 0;
constexpr int kYearMonthDay = 1;
constexpr int kDayMonthYear = 2;

// At most 79 characters of `text`, split at " ,-./" into exactly three
// parts in the given order; the month may be a full or three-letter English
// name (any case); a year below 100 is 2000+ below 70, else 1900+; the day
// must exist in that month (leap years counted). 0, or -1 (another order
// value fails too).
int parse_date_text(const char* text, int* year, int* month, int* day, int order);
// Local time of 00:00:00 of the day, daylight saving time taken as not in
// effect.
time_t make_date_time(int year, int month, int day);

// One row of the engines statistics table; texts NUL-terminated, at most 80
// bytes.
struct EngineRow {
  int32_t id = 0;
  char name[81] = {};
  char updated[81] = {};
  char dbDate[81] = {};
  char dbVersion[81] = {};
};
// Reads columns 0, 1, 4, 5 and 11 of `row`; cells that cannot be read stay
// empty.
void ReadEngineRow(ZbPolicyVar table, uint32_t row, EngineRow& out);
// The row's database date; false when its date text is empty or not a date.
bool EngineRowDate(const EngineRow& row, int& year, int& month, int& day);

}  // namespace velmoran::stats
