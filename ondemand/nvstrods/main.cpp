// nvstrods: the on-demand store scanner. Its parts, in start-up order,
// start once the process becomes the resident scanner and stop in reverse
// after its last task.
#include "foundation/trace/trace.h"
#include "ondemand/nvstrods/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "ondemand/nvstrods/nvstrods.h"

int main(int argc, char** argv) {
  using namespace velmoran::nvstrods;
  Process process;
  // The store walk, item scanning and the scan report plug in here; until
  // they do, the report only traces.
  ScanHooks scan;
  scan.createReport = [](uint32_t start, uint32_t end, uint32_t result, const velmoran::ods::ODSSettingsPtr&) {
    NVTRACE("", TRACE_INFO, 1, "ODSReport::CreateReport(%u, %u, %u)\n", start, end, result);
    return true;
  };
  TaskQueuePart taskQueue(process);
  ProcessObjectsPart processObjects(process);
  SettingsPart settings(process);
  AgentProviderPart provider(process);
  QuarantineClientPart quarantineClient;
  ScanClientPart scanClient(process);
  FileTypesPart fileTypes;
  ScanThreadPart scanThread(process, scan);
  velmoran::program::PartList parts({&taskQueue, &processObjects, &settings, &provider, &quarantineClient,
                                     &scanClient, &fileTypes, &scanThread});
  return NvstrodsMain(argc, argv, process, parts);
}
