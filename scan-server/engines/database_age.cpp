#include "scan-server/engines/database_age.h"

#include <chrono>
#include <mutex>
#include <string>

#include "foundation/policy/policy_client.h"
#include "foundation/statistics/engine_dates.h"
#include "foundation/trace/trace.h"
#include "lib/scan/protocol/policy_oids.h"
#include "platform/timers/clock.h"
#include "scan-server/engines/alerts.h"
#include "scan-server/engines/engine_settings.h"

namespace nvavsd {

namespace {

constexpr const char* kDatabaseAgeModule = "fhelpers";

std::mutex g_ageLock;
int64_t g_lastAgeCheck = 0;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(plat::WallNow().time_since_epoch()).count();
}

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
    NVTRACE(kDatabaseAgeModule, TRACE_INFO, 1, "It's time to check the age of databases (now=%ld, last_checking=%ld)\n",
            static_cast<long>(now), static_cast<long>(g_lastAgeCheck));
    g_lastAgeCheck = now;
  }
  ZbPolicyVar table = nullptr;
  int rc = ZbpGetPolicy(module, oid::kEnginesStatistics, &table);
  if (rc != 0) {
    NVTRACE(kDatabaseAgeModule, TRACE_ERROR, 1, "Cannot obtain the scan engines' statistics. Error: %d\n", rc);
    return -1;
  }
  uint32_t rows = 0, columns = 0;
  ZbpGetTableDimensions(table, &rows, &columns);
  int64_t newest = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    velmoran::stats::EngineRow row;
    velmoran::stats::ReadEngineRow(table, r, row);
    NVTRACE(kDatabaseAgeModule, TRACE_INFO, 1,
            "%s (%d), last updated on: '%s', database date: '%s', database version: '%s'\n", OrNa(row.name), row.id,
            OrNa(row.updated), OrNa(row.dbDate), OrNa(row.dbVersion));
    int y = 0, m = 0, d = 0;
    int64_t value = 0;
    if (velmoran::stats::EngineRowDate(row, y, m, d)) {
      NVTRACE(kDatabaseAgeModule, TRACE_INFO, 1, "Parsed DB date %04d-%02d-%02d (yyyy-mm-dd)\n", y, m, d);
      value = velmoran::stats::make_date_time(y, m, d);
    }
    if (value > newest) newest = value;
  }
  ZbpClose(table);
  if (now < newest) return -1;
  long age = static_cast<long>((now - newest) / 86400);
  NVTRACE(kDatabaseAgeModule, TRACE_WARNING, 1, "The latest engine database is %ld day(s) old.\n", age);
  if (age > static_cast<long>(olderThanDays) && alertSeverity != 0) {
    std::string ageText = std::to_string(age);
    RaiseEngineAlert(alerts::kDatabasesOld.withSeverity(alertSeverity), {ageText});
  }
  return 0;
}

}  // namespace nvavsd
