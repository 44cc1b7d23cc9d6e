#pragma once
// The management console's side of a console plug-in: loads the plug-in by
// absolute path, drives its six NVMPI_* exports as the console does
// (version, initialise, the status and version text every few seconds, the
// property action, uninitialise) and prints what they return. Notices the
// plug-in shows go to the dialog stand-in (standins/dialogs), whose scripted
// answers the host passes on through VELMORAN_DIALOG_ANSWERS.
//
// Single-threaded; the plug-in runs its own threads while it is loaded.
#include <ostream>
#include <string>
#include <vector>

namespace velmoran::console {

// nvconsole <plug-in path> [--rounds N] [--interval-ms MS] [--property]
//           [--hold-ms MS] [--answers A,B,...]
// Exit code 0 when the plug-in loaded and initialised, 1 on a usage error,
// 2 when it cannot be loaded or lacks an export, 3 when initialising failed.
int ConsoleHostMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velmoran::console
