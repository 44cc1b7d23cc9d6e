// Feeds arbitrary bytes to the catalogue parser and checks that every entry
// it keeps honours the format's limits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "standins/language/catalogue.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nvld::Catalogue cat;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nvld::ParseCatalogue(text, cat);
  if (cat.strings.size() + cat.oidNames.size() > nvld::kMaxEntries) std::abort();
  for (const auto& [id, s] : cat.strings) {
    if (id > nvld::kMaxStringId || s.size() > nvld::kMaxTextBytes || s.find('\0') != std::string::npos) std::abort();
  }
  for (const auto& [oid, name] : cat.oidNames) {
    if (oid.empty() || oid.size() > nvld::kMaxOidBytes || name.empty() || name.size() > nvld::kMaxTextBytes) {
      std::abort();
    }
  }
  return 0;
}
