// nvavsd: the scan server program. Its parts, in start-up order, run in the
// daemon with the transactions plugged in.
#include "platform/process/process.h"
#include "scan-server/daemon/command_line.h"
#include "scan-server/daemon/server.h"
#include "scan-server/engines/scratch_folder.h"
#include "scan-server/nvavsd/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "scan-server/nvavsd/antispam_part.h"
#include "scan-server/nvavsd/cleaners_part.h"
#include "scan-server/nvavsd/engines_part.h"
#include "scan-server/nvavsd/statistics_part.h"
#include "scan-server/nvavsd/transaction_host.h"
#include "scan-server/nvavsd/updates_part.h"

int main(int argc, char** argv) {
  // Before any thread: the engines' scratch folder on memory of its own.
  nvavsd::PrivateMountsForEngineScratch();
  plat::proc::TuneServerAllocator();
  nvavsd::StatisticsPart statistics;
  nvavsd::AntiSpamPart antispam(statistics);
  nvavsd::CleanersPart cleaners;
  nvavsd::EnginesPart engines(statistics, cleaners);
  nvavsd::DatabaseUpdatesPart updates(statistics);
  // Loaded in this order once the agent pump runs, started in this order
  // once the server listens; stopped and unloaded in reverse.
  nvavsd::ServerParts parts{&statistics, &antispam, &engines, &cleaners, &updates};

  nvavsd::FDaemonTransactionHost host(cleaners);
  nvavsd::FTransactionLayer transactions(host);
  const nvavsd::ServerProgram program{
      .parts = &parts,
      .transactionLayer = &transactions,
      .printStatistics = [&statistics](std::ostream& out) { return statistics.print(out); },
      .csdkAuthenticate = [&antispam] { return antispam.authenticate(); },
  };
  return velmoran::program::RunProgram(
      {.name = nvavsd::kServiceName, .parts = parts, .hooks = nvavsd::NvavsdHooks(program)}, argc, argv);
}
