// odsreport: writes an on-demand scan report from a task description. Its
// parts, in start-up order, come up before the report is written and go down
// after it.
#include "ondemand/odsreport/odsreport_program.h"

int main(int argc, char** argv) {
  velmoran::odsreport::LanguagePart language;
  velmoran::odsreport::AgentPart agent;
  velmoran::odsreport::ReportPart report(agent);
  velmoran::program::PartList parts({&language, &agent, &report});
  return velmoran::program::RunProgram(
      {.name = "odsreport", .parts = parts, .hooks = velmoran::odsreport::OdsReportHooks(report)}, argc, argv);
}
