// The initialisation-file reader on arbitrary bytes: parsing, then reading
// back every section and key it found and writing the text again.
#include <string>
#include <string_view>

#include "platform/profile.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  plat::ini::Profile p = plat::ini::ParseProfile(text);
  for (const auto& s : p.sections)
    for (const auto& e : s.entries)
      if (p.Value(s.name, e.first) == nullptr) __builtin_trap();
  plat::ini::Profile again = plat::ini::ParseProfile(p.Text());
  (void)again;
  return 0;
}
