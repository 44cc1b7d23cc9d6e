#pragma once
// The age of the engines' databases: the check that warns when the newest
// one is too old. The newest date comes from
// the engines statistics table in policy (oid::kEnginesStatistics), its rows
// read and dated by foundation/statistics/engine_dates.h.
#include <cstdint>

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

}  // namespace nvavsd
