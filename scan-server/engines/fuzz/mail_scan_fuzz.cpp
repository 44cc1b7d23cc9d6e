// Mail bytes through the scan server's walk (archives kept plain).
#include "scan-server/engines/fuzz/file_walk.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvavsd::fuzz::ScanBytes(data, size, "-scan-archive=0 -scan-mime=1 -scan-mime-headers=2 -max-nested-mime=5");
  return 0;
}
