// Outside bytes as a command line (split at NUL into arguments): the parser
// never fails, and an accepted TaskID holds neither '-' nor '/' and starts
// with no blank.
#include <cstdint>
#include <string>
#include <vector>

#include "ondemand/nvstrods/command_line.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back() += static_cast<char>(data[i]);
  }
  velmoran::nvstrods::CommandLine line;
  std::string console;
  const bool accepted = velmoran::nvstrods::parse_cmd_line(args, line, console);
  if (line.taskId.find_first_of("-/") != std::string::npos) __builtin_trap();
  if (!line.taskId.empty() && (line.taskId[0] == ' ' || line.noTaskOption)) __builtin_trap();
  if (accepted != console.empty()) __builtin_trap();
  return 0;
}
