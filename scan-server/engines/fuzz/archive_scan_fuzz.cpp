// Archive bytes through the scan server's walk (mails kept plain).
#include "scan-server/engines/fuzz/file_walk.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvavsd::fuzz::ScanBytes(data, size, "-scan-archive=1 -scan-mime=0 -archive-disallowed=EXE -max-nested-archive=5");
  return 0;
}
