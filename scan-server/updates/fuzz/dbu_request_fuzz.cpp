// Database update requests as the agent delivers them, and the status
// messages the server answers with.
#include <cstddef>
#include <cstdint>

#include "scan-server/updates/database_updates.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvavsd::DbuRequest r;
  if (nvavsd::ParseDbuRequest(data, size, r)) {
    nvavsd::EncodeRegister(r.type, r.directory);
    std::vector<std::string> names = {r.directory};
    nvavsd::EncodeValidateStatus(r.type, true, &names);
    nvavsd::AcceptableDatabaseName(static_cast<int32_t>(r.type), r.directory);
  }
  return 0;
}
