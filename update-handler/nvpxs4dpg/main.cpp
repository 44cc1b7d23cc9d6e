// nvpxs4dpg: the update handler the update agent runs. Its parts, in
// start-up order, come up before the command runs and go down after it.
#include "update-handler/nvpxs4dpg/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "update-handler/nvpxs4dpg/handler_program.h"

int main(int argc, char** argv) {
  nvpxs4dpg::TracePart trace;
  nvpxs4dpg::SettingsPart settings;
  velmoran::program::PartList parts({&trace, &settings});
  return nvpxs4dpg::Nvpxs4dpgMain(argc, argv, {parts, settings});
}
