#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ondemand/nvstrods/command_line.h"

namespace velmoran::nvstrods {
namespace {

struct Case {
  std::vector<std::string> args;
  bool accepted;
  bool noTask;
  bool console;
  std::string taskId;
  std::string output;
};

TEST(CommandLine, SplitsAtDashAndSlashAndTakesTheLastTaskId) {
  const std::string usage = kUsageText;
  const std::string unknown = std::string(kUnknownParameterText) + usage;
  const Case cases[] = {
      {{}, true, true, false, "", ""},
      {{"-a"}, true, true, true, "", ""},
      {{"-id:"}, true, false, false, "", ""},
      {{"-ID:"}, true, false, false, "", ""},
      {{"-A", "-Id:Task1"}, true, false, true, "Task1", ""},
      {{"/id:abc"}, true, false, false, "abc", ""},
      {{"id:abc"}, true, false, false, "abc", ""},  // no separator needed
      {{"-id:first", "-id:second"}, true, false, false, "second", ""},
      {{"-id:x", "-id:"}, true, false, false, "", ""},
      {{"-id: x"}, true, false, false, "", ""},           // a blank right after "id:"
      {{"-id:  spaced  "}, true, false, false, "", ""},   // likewise, however many
      {{"-id:ab-a"}, true, false, true, "ab", ""},        // cut at '-', the rest an option
      {{"-id:ab/cd"}, false, false, false, "ab", unknown},
      {{"-interval"}, true, true, false, "", ""},         // 'i' without "id:" is ignored
      {{"-?"}, false, true, false, "", usage},
      {{"-d"}, false, true, false, "", unknown},
      {{"-x", "-id:"}, false, true, false, "", unknown},
      {{"-id:INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_"}, true, false, false, "INTERNAL_REQUEST_ENUM_PUBLIC_FOLDERS_", ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine line;
    std::string console;
    EXPECT_EQ(parse_cmd_line(c.args, line, console), c.accepted);
    EXPECT_EQ(line.noTaskOption, c.noTask);
    EXPECT_EQ(line.consoleMode, c.console);
    EXPECT_EQ(line.taskId, c.taskId);
    EXPECT_EQ(console, c.output);
  }
}

}  // namespace
}  // namespace velmoran::nvstrods
