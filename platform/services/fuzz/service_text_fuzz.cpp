// The texts the service manager reads from other processes: status files and
// ImagePath command lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process/process.h"
#include "platform/services/services.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::svc::ServiceStatusProcess s;
  uint64_t start = 0;
  if (plat::svc::ParseStatusText(text, s, start)) {
    // What was read writes back and reads again the same.
    plat::svc::ServiceStatusProcess again;
    uint64_t start2 = 0;
    if (!plat::svc::ParseStatusText(plat::svc::FormatStatusText(s, start), again, start2) || start2 != start ||
        again.processId != s.processId || again.status.currentState != s.status.currentState ||
        again.status.waitHint != s.status.waitHint)
      abort();
  }
  auto argv = plat::proc::SplitCommandLine(text);
  size_t total = 0;
  for (const auto& a : argv) total += a.size();
  if (total > size) abort();
  (void)plat::svc::ServiceFileName(text.substr(0, 300));
  return 0;
}
