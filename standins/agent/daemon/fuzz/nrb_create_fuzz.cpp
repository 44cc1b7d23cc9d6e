// Create records as the report-transfer broker receives them: the path is
// taken only from a well-formed string item and never runs past the pack.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "standins/agent/daemon/nrb.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pack(data, data + size);
  std::string path;
  if (nvma_daemon::NrbCreateRecordPath(pack, path) && path.size() + 16 > size + 16) __builtin_trap();
  return 0;
}
