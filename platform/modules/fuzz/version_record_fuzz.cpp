// Feeds arbitrary text to the version record parser and its queries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/modules/version_record.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rec = plat::mod::VersionRecord::Parse(text);
  if (rec) {
    uint16_t lang = 0, cp = 0;
    if (rec->FirstTranslation(lang, cp)) {
      rec->Query("\\StringFileInfo\\040904B0\\ProductName");
    }
    for (const auto& e : rec->Entries()) rec->Query(e.first);
  }
  return 0;
}
