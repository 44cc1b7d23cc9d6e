#pragma once
// Policy tables the agent set-up empties and carries over: a table emptied
// of every row, the scheduled-tasks table packed at verification and
// migrated into the new policy on an update.
//
// - Every call takes an open policy connection and closes the variables it
//   made on every path.
// - The migration stores the new table only when every old row was copied
//   whole (empty cells stay empty); otherwise the policy keeps its table.
// Engine's thread only.
#include <cstdint>
#include <vector>

#include "standins/agent/nvpmapi.h"

namespace velmoran::setup {

// Empties the table `oid` in the policy; false when it cannot be read or
// stored.
bool RemovePolicyTableRow(ZovConnection connection, const char* oid);
// The policy's scheduled-tasks table packed into `package`; false (and
// `package` empty) when it cannot be read.
bool PackScheduledTasks(ZovConnection connection, std::vector<uint8_t>& package);

enum class MigrationResult { Migrated, NotStandalone, EmptyPackage, Failed };
// Replaces the rows of the policy's scheduled-tasks table by those of
// `package`, in stand-alone management mode only.
MigrationResult MigrateScheduledTasks(ZovConnection connection, const std::vector<uint8_t>& package);

}  // namespace velmoran::setup
