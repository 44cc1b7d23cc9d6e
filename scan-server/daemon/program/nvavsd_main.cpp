// nvavsd: the scan server program.
#include "scan-server/daemon/command_line.h"

int main(int argc, char** argv) { return nvavsd::nvavsd_main(argc, argv); }
