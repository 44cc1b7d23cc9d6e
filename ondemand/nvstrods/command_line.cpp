#include "ondemand/nvstrods/command_line.h"

#include "foundation/program/verbs.h"
#include "foundation/trace/trace.h"

namespace velmoran::nvstrods {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

enum : int { kTaskId = program::kOwnOption, kIgnored };

// "i" without "id:" is passed over.
constexpr program::OptionRow kOptionRows[] = {
    {"?", program::kUsageOption},
    {"a", program::kConsoleOption},
    {"id:", kTaskId},
    {"i", kIgnored},
};
// The text before the first separator is an option too.
constexpr program::OptionSyntax kSyntax{true, true, TrimSet::Ascii};

void print_usage(std::string& console) {
  NVTRACE("", TRACE_INFO, 1, "print_usage()\n");
  console += kUsageText;
}

}  // namespace

bool parse_cmd_line(const std::vector<std::string>& args, CommandLine& out, std::string& console) {
  NVTRACE("", TRACE_INFO, 1, "parse_cmd_line()\n");
  std::string line;
  for (const std::string& a : args) line += a + " ";
  NVTRACE("", TRACE_INFO, 1, "Cmd line = %s\n", line.c_str());
  for (const program::OptionPiece& piece : program::ParseOptionPieces(line, kOptionRows, kSyntax)) {
    switch (piece.code) {
      case program::kUsageOption: print_usage(console); return false;
      case program::kConsoleOption: out.consoleMode = true; break;
      case kTaskId:
        out.noTaskOption = false;
        out.taskId = !piece.value.empty() && !IsBlank(piece.value[0]) ? piece.value : std::string();
        NVTRACE("", TRACE_INFO, 1, "=== TaskID = %s\n", out.taskId.c_str());
        break;
      case kIgnored: break;
      default:
        console += kUnknownParameterText;
        print_usage(console);
        return false;
    }
  }
  return true;
}

}  // namespace velmoran::nvstrods
