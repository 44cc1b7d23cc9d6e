#include "scan-server/engines/database_age.h"

#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/policy/policy_client.h"
#include "foundation/trace/trace.h"
#include "platform/timers/clock.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_settings.h"
#include "scan-server/protocol/policy_oids.h"

namespace nvavsd {

namespace {

constexpr const char* kModule = "fhelpers";

std::mutex g_ageLock;
int64_t g_lastAgeCheck = 0;

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
}

bool LeapYear(int y) { return y % 400 == 0 || (y % 4 == 0 && y % 100 != 0); }

const char* OrNa(const char* s) { return s[0] != '\0' ? s : "n/a"; }

}  // namespace

void reset_db_age_check() {
  std::lock_guard<std::mutex> l(g_ageLock);
  g_lastAgeCheck = 0;
}

int check_db_age_and_alert(bool force, HNVMAMODULE module, uint32_t olderThanDays, uint32_t alertSeverity) {
  int64_t now = NowSeconds();
  {
    std::lock_guard<std::mutex> l(g_ageLock);
    if (!force && now - g_lastAgeCheck < 3600) return 0;
    NVTRACE(kModule, TRACE_INFO, 1, "It's time to check the age of databases (now=%ld, last_checking=%ld)\n",
               static_cast<long>(now), static_cast<long>(g_lastAgeCheck));
    g_lastAgeCheck = now;
  }
  ZbPolicyVar table = nullptr;
  int rc = ZbpGetPolicy(module, oid::kEnginesStatistics, &table);
  if (rc != 0) {
    NVTRACE(kModule, TRACE_ERROR, 1, "Cannot obtain the scan engines' statistics. Error: %d\n", rc);
    return -1;
  }
  uint32_t rows = 0, columns = 0;
  ZbpGetTableDimensions(table, &rows, &columns);
  int64_t newest = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    int32_t id = 0;
    char name[81] = {}, updated[81] = {}, dbDate[81] = {}, dbVersion[81] = {};
    ZbpGetCellInt(table, r, 0, &id);
    ZbpGetCellStringA(table, r, 1, name, sizeof(name));
    ZbpGetCellStringA(table, r, 4, updated, sizeof(updated));
    ZbpGetCellStringA(table, r, 5, dbDate, sizeof(dbDate));
    ZbpGetCellStringA(table, r, 11, dbVersion, sizeof(dbVersion));
    NVTRACE(kModule, TRACE_INFO, 1, "%s (%d), last updated on: '%s', database date: '%s', database version: '%s'\n",
               OrNa(name), id, OrNa(updated), OrNa(dbDate), OrNa(dbVersion));
    std::string text = dbVersion[0] != '\0' ? dbVersion : dbDate;
    size_t underscore = text.rfind('_');
    if (underscore != std::string::npos) text.resize(underscore);
    int y = 0, m = 0, d = 0;
    int64_t value = 0;
    if (parse_date_text(text.c_str(), &y, &m, &d, kYearMonthDay) == 0) {
      NVTRACE(kModule, TRACE_INFO, 1, "Parsed DB date %04d-%02d-%02d (yyyy-mm-dd)\n", y, m, d);
      value = make_date_time(y, m, d);
    }
    if (value > newest) newest = value;
  }
  ZbpClose(table);
  if (now < newest) return -1;
  long age = static_cast<long>((now - newest) / 86400);
  NVTRACE(kModule, TRACE_WARNING, 1, "The latest engine database is %ld day(s) old.\n", age);
  if (age > static_cast<long>(olderThanDays) && alertSeverity != 0) {
    std::string ageText = std::to_string(age);
    RaiseEngineAlert(alerts::kDatabasesOld.withSeverity(alertSeverity), {ageText});
  }
  return 0;
}

int parse_date_text(const char* text, int* year, int* month, int* day, int order) {
  if (text == nullptr || year == nullptr || month == nullptr || day == nullptr) return -1;
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%s", text);
  std::vector<const char*> tokens;
  char* save = nullptr;
  for (char* t = strtok_r(buf, " ,-./", &save); t != nullptr; t = strtok_r(nullptr, " ,-./", &save)) {
    tokens.push_back(t);
    if (tokens.size() > 3) return -1;
  }
  if (tokens.size() != 3) return -1;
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
      if (strcasecmp(ms, kMonths[i]) == 0 || strcasecmp(ms, kShortMonths[i]) == 0) m = i + 1;
    if (m == 0) return -1;
  } else {
    m = std::atoi(ms);
  }
  int y = std::atoi(ys);
  int d = std::atoi(ds);
  if (y >= 0 && y <= 99) y += y < 70 ? 2000 : 1900;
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

}  // namespace nvavsd
