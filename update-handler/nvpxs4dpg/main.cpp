// nvpxs4dpg: the update handler the update agent runs. Its parts, in
// start-up order, come up before the command runs and go down after it.
#include <string>
#include <vector>

#include "foundation/program/program_frame.h"
#include "update-handler/nvpxs4dpg/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "update-handler/nvpxs4dpg/handler_program.h"
#include "update-handler/nvpxs4dpg/handler_record.h"

int main(int argc, char** argv) {
  namespace program = velmoran::program;
  nvpxs4dpg::AlertRecordPart alertRecords;
  nvpxs4dpg::SettingsPart settings;
  program::PartList parts({&alertRecords, &settings});
  const std::vector<std::string> args(argv + 1, argv + argc);
  return program::RunProgram({.name = "nvpxs4dpg",
                              .parts = parts,
                              .hooks = {.traceLog = {.file = "nvpxs4dpg.%p.log", .debugKey = nvpxs4dpg::kDebugKey},
                                        .loads = true,
                                        .serve = [&] { return nvpxs4dpg::RunCommand(args, settings.get()); }}},
                             argc, argv);
}
