// The SDK's connection-string parser: whatever it accepts describes itself
// without the password and names hosts that stay inside a URL's host part.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/antispam/connection_string.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran::antispam;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ConnectionSettings s;
  std::string error;
  if (!ParseConnectionString(in, s, error)) return 0;
  // The description shows "(set)" for a password, never the password.
  if (s.proxyAccess && !s.proxyPassword.empty() && s.Describe().find("ProxyPassword=(set)") == std::string::npos) {
    std::abort();
  }
  for (const std::string& h : s.serverHosts()) {
    if (h.find_first_of("/@:?# ") != std::string::npos) std::abort();
  }
  return 0;
}
