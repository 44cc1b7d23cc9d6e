#pragma once
// vltctl: the management console's quarantine view from the shell. It
// reaches the quarantine database the way the quarantine manager does (the
// parameters in the manager's Parameters key) and never touches the
// quarantine store: requests on an item are written into its row as the
// console writes them (ProcessAction, ProcessState 0), and the manager's
// workers carry them out.
//
//   vltctl list                 one line per item: id, type, reason, action,
//                               state, submission state, time, sender, subject
//   vltctl show <id>            every column of the item (metadata in hex)
//   vltctl release <id> [--remove]   action 3 (4: the row goes once released)
//   vltctl reprocess <id>       action 2
//   vltctl delete <id>          action 1
//   vltctl submit <id>          action 5
//   vltctl stats                items and bytes per reason
//
// Text columns are printed with control characters and backslashes as
// C-style escapes (DebugEscaped of foundation/trace), so a value from mail
// never starts a line or reaches the terminal as a control sequence; the only
// raw tabs are the column separators.
//
// An item being processed (state 1) is not asked again. Exit codes: 0 done,
// 1 refused or not found, 2 usage, 3 the database cannot be reached.
#include <ostream>
#include <string>
#include <vector>

namespace velmoran::console {

int VltctlMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmoran::console
