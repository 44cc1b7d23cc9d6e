// nvavsd: the scan server program. The daemon runs it with the transactions
// and the engine modules plugged in.
#include <malloc.h>

#include "scan-server/daemon/command_line.h"
#include "scan-server/daemon/server.h"
#include "scan-server/nvavsd/alert_catalogue.h"  // the program's alert ids, checked at compile time
#include "scan-server/nvavsd/antispam_wiring.h"
#include "scan-server/nvavsd/cleaner_wiring.h"
#include "scan-server/nvavsd/engine_wiring.h"
#include "scan-server/nvavsd/statistics_wiring.h"
#include "scan-server/nvavsd/transaction_host.h"
#include "scan-server/nvavsd/updates_wiring.h"

namespace {

// Allocations from this size up are mapped and unmapped one by one. glibc's
// own threshold rises to the largest block freed so far, after which
// received content and engine buffers of several MiB stay in the pool
// threads' arenas for good: about 100 MB of peak RSS kept after one run of
// 10 MB objects.
constexpr int kMmapThresholdBytes = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  nvavsd::FDaemonTransactionHost host;
  nvavsd::FTransactionLayer transactions(host);
  nvavsd::DaemonExtensions extensions;
  extensions.transactionLayer = &transactions;
  // Objects the engines could not scan go where the transactions put theirs.
  nvavsd::AddEngines(extensions, [&host](const std::string& objectName, const std::string& reason) {
    nvavsd::QuarantineItem item;
    item.dataName = objectName;  // a work file, or an in-memory object's pseudo name
    item.objectName = objectName;
    item.reasonText = reason;
    host.quarantine(item);
  });
  nvavsd::AddStatistics(extensions);
  nvavsd::AddCleaners(extensions);
  nvavsd::AddDatabaseUpdates(extensions);
  nvavsd::AddAntiSpam(extensions);
  return nvavsd::nvavsd_main(argc, argv, extensions);
}
