// nvstrods: the on-demand store scanner. Its parts, in start-up order,
// start once the process becomes the resident scanner and stop in reverse
// after its last task.
#include "ondemand/nvstrods/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "ondemand/nvstrods/nvstrods.h"
#include "ondemand/nvstrods/store_scan.h"
#include "platform/process/process.h"
#include "quarantine-client/quarantine_client_part.h"
#include "scan-client/filetype/file_types_part.h"
#include "scan-client/filetype/ftr.h"

int main(int argc, char** argv) {
  using namespace velmoran::nvstrods;
  // Each item's content and parts are buffers of up to a few hundred KiB,
  // allocated and freed on every pool thread.
  plat::proc::TuneServerAllocator();
  Process process;
  // The store's enumeration, walk and item scanning, and the scan report.
  StoreScan store(process);
  ScanHooks scan = store.Hooks();
  scan.clearReport = [&process] {
    if (process.report) process.report->ClearItems();
  };
  scan.createReport = [&process](uint32_t start, uint32_t end, uint32_t result,
                                 const velmoran::ods::ODSSettingsPtr& task) {
    return process.report && task && process.report->CreateReport(start, end, static_cast<int>(result), *task);
  };
  TaskQueuePart taskQueue(process);
  ProcessObjectsPart processObjects(process);
  SettingsPart settings(process);
  AgentProviderPart provider(process, settings);
  velmoran::quarantine::QuarantineClientPart quarantineClient(
      {.client = {.promptReplay = true}, .failureTraced = true});
  ScanClientPart scanClient(process);
  velmoran::scanclient::FileTypesPart fileTypes("", [] { return velmoran::scanclient::FtrDatabasePath(); });
  ScanThreadPart scanThread(process, scan);
  velmoran::program::PartList parts({&taskQueue, &processObjects, &settings, &provider, &quarantineClient,
                                     &scanClient, &fileTypes, &scanThread});
  return velmoran::program::RunProgram({.name = "nvstrods", .parts = parts, .hooks = NvstrodsHooks(process)}, argc,
                                       argv);
}
