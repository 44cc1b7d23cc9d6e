// The web console daemon's "openit.url": whatever the file holds, the value
// read is one line of it, and only a bounded https address without control
// characters or blanks counts as openable.
#include <cstdint>
#include <string>
#include <string_view>

#include "console-plugin/web_console.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = velmoran::console::ReadShortcutUrl(text);
  if (!url) return 0;
  if (url->empty() || url->size() > size || url->find('\n') != std::string::npos) __builtin_trap();
  std::string target = *url + velmoran::console::kWebConsolePage;
  if (velmoran::console::IsOpenableUrl(target)) {
    if (target.size() > 259) __builtin_trap();
    for (unsigned char c : target)
      if (c <= 0x20 || c == 0x7F) __builtin_trap();
  }
  return 0;
}
