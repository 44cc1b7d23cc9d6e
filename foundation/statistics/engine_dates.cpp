#include "foundation/statistics/engine_dates.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmoran::stats {

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool LeapYear(int y) { return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0); }

}  // namespace

int parse_date_text(const char* text, int* year, int* month, int* day, int order) {
  if (text == nullptr || year == nullptr || month == nullptr || day == nullptr) return -1;
  if (order != kMonthDayYear && order != kYearMonthDay && order != kDayMonthYear) return -1;
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%s", text);
  const char* tokens[3] = {};
  size_t count = 0;
  char* save = nullptr;
  for (char* t = strtok_r(buf, " ,-./", &save); t != nullptr; t = strtok_r(nullptr, " ,-./", &save)) {
    if (count == 3) return -1;
    tokens[count++] = t;
  }
  if (count != 3) return -1;
  const char *ys, *ms, *ds;
  switch (order) {
    case kYearMonthDay:
      ys = tokens[0], ms = tokens[1], ds = tokens[2];
      break;
    case kDayMonthYear:
      ds = tokens[0], ms = tokens[1], ys = tokens[2];
      break;
    default:
      ms = tokens[0], ds = tokens[1], ys = tokens[2];
      break;
  }
  int m = 0;
  if (std::isalpha(static_cast<unsigned char>(ms[0]))) {
    for (int i = 0; i < 12 && m == 0; ++i)
      if (strcasecmp(ms, kMonths[i]) == 0) m = i + 1;
    for (int i = 0; i < 12 && m == 0; ++i)
      if (strcasecmp(ms, kShortMonths[i]) == 0) m = i + 1;
    if (m == 0) return -1;
  } else {
    m = static_cast<int>(std::strtol(ms, nullptr, 10));
  }
  // Leading digits only: a token is at most 79 characters, so clamp what
  // strtol reads to keep the arithmetic below in range.
  long yl = std::strtol(ys, nullptr, 10), dl = std::strtol(ds, nullptr, 10);
  if (yl < 0 || yl > 999999 || dl < 0 || dl > 31) return -1;
  int y = static_cast<int>(yl), d = static_cast<int>(dl);
  if (y < 100) y += y < 70 ? 2000 : 1900;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return -1;
  int limit = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  if (d < 1 || d > limit) return -1;
  *year = y;
  *month = m;
  *day = d;
  return 0;
}

time_t make_date_time(int year, int month, int day) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_isdst = 0;
  return mktime(&t);
}

void ReadEngineRow(ZbPolicyVar table, uint32_t row, EngineRow& out) {
  out = EngineRow{};
  ZbpGetCellInt(table, row, 0, &out.id);
  ZbpGetCellStringA(table, row, 1, out.name, sizeof(out.name));
  ZbpGetCellStringA(table, row, 4, out.updated, sizeof(out.updated));
  ZbpGetCellStringA(table, row, 5, out.dbDate, sizeof(out.dbDate));
  ZbpGetCellStringA(table, row, 11, out.dbVersion, sizeof(out.dbVersion));
}

bool EngineRowDate(const EngineRow& row, int& year, int& month, int& day) {
  std::string text = row.dbVersion[0] != '\0' ? row.dbVersion : row.dbDate;
  if (text.empty()) return false;
  size_t underscore = text.rfind('_');
  if (underscore != std::string::npos) text.resize(underscore);
  return parse_date_text(text.c_str(), &year, &month, &day, kYearMonthDay) == 0;
}

}  // namespace velmoran::stats
