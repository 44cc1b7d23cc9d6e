// nvavsd: the scan server program.
#include "scan-server/daemon/command_line.h"
#include "scan-server/transactions/daemon_layer.h"

int main(int argc, char** argv) {
  nvavsd::InstallTransactionLayer();
  return nvavsd::nvavsd_main(argc, argv);
}
