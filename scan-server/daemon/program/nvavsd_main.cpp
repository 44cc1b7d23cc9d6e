// nvavsd: the scan server program.
#include "scan-server/daemon/command_line.h"
#include "scan-server/daemon/engine_wiring.h"
#include "scan-server/transactions/daemon_layer.h"

int main(int argc, char** argv) {
  nvavsd::InstallTransactionLayer();
  // Objects the engines could not scan go where the transactions put theirs.
  nvavsd::InstallEngines([](const std::string& objectName, const std::string& reason) {
    static nvavsd::FDaemonTransactionHost host;
    nvavsd::QuarantineItem item;
    item.objectName = objectName;
    item.reasonText = reason;
    host.quarantine(item);
  });
  return nvavsd::nvavsd_main(argc, argv);
}
