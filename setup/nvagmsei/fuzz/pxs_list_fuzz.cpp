// The agent set-up's texts from the set-up INI and the wizard: the scan
// server list (items, ports, the first 259 characters only) and the
// notification address check (trimmed in place, bounded, one run of
// characters with two parts around at-signs when accepted).
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/nvagmsei/agent_settings.h"
#include "setup/nvagmsei/agent_state.h"
#include "setup/nvagmsei/wizard.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::setup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));

  int32_t count = -1;
  auto list = parse_pxs_list(text.c_str(), kDefaultPxsPort, &count);
  if (list != nullptr) {
    if (count < 1 || static_cast<size_t>(count) > kPxsListChars) abort();
    for (int32_t i = 0; i < count; ++i) {
      const char* address = list[i].address;
      if (strnlen(address, kPxsAddressChars) >= kPxsAddressChars) abort();
      if (strpbrk(address, kPxsSeparators) != nullptr || strchr(address, ':') != nullptr) abort();
    }
  } else if (count != -1 && !(text.empty() && count == 0)) {
    abort();
  }

  char* address = State().notificationAddress;
  snprintf(address, kMaxPath, "%s", text.c_str());
  bool valid = ValidateNotificationAddress();
  size_t n = strnlen(address, kMaxPath);
  if (n >= kMaxPath) abort();
  if (n > 0 && (isspace(static_cast<unsigned char>(address[0])) || isspace(static_cast<unsigned char>(address[n - 1]))))
    abort();
  if (valid && strchr(address, '@') == nullptr) abort();
  return 0;
}
