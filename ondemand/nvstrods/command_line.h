#pragma once
// The on-demand scanner's command line: "[-a] -id:<TaskID>". The arguments
// are joined with blanks and cut at every '-' and '/'; each piece is an
// option by its first letter, case-insensitive ('?' usage, 'a' console
// mode, "id:" the TaskID, which therefore holds neither '-' nor '/'); a later
// "id:" wins. No state, no threads.
#include <string>
#include <vector>

namespace velmoran::nvstrods {

inline constexpr char kUsageText[] =
    "\nUSAGE: NVSTRODS [options]\nOptions:\n-d\trun under debugger (available in the debug version)\n-?\tto "
    "show this help information\n";
inline constexpr char kUnknownParameterText[] = "Error: Unknown command line parameter\n\n";

struct CommandLine {
  bool consoleMode = false;
  bool noTaskOption = true;  // no "id:" option was given
  std::string taskId;        // empty: a manual or initial scan
};

// Parses the arguments after the program's name. False when rejected; the
// usage text (and for an unknown option the error line first) is appended
// to `console`, which the caller prints.
bool parse_cmd_line(const std::vector<std::string>& args, CommandLine& out, std::string& console);

}  // namespace velmoran::nvstrods
