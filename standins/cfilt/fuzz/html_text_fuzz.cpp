// Fuzzes HTML to text: the first byte picks the code page, the rest is the
// HTML. Text comes back exactly when there is some, without line ends at
// its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standins/cfilt/cfiltlib.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  static const uint32_t kCodePages[] = {1252, 65001, 932, 1200, 50220, 0};
  const uint32_t cp = kCodePages[data[0] % std::size(kCodePages)];
  const std::string_view html(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::u16string text;
  const bool ok = Html2TextA_FromCP(html, cp, text);
  if (ok == text.empty()) std::abort();
  if (text.size() >= 2 && text.ends_with(u"\r\n")) std::abort();
  return 0;
}
