// Feeds arbitrary bytes to the ELF section reader and the version record
// parser behind it.
#include <cstddef>
#include <cstdint>

#include "platform/modules/elf_section.h"
#include "platform/modules/version_record.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::mod::MemorySource src(data, size);
  auto bytes = plat::mod::ReadElfSection(src, plat::mod::kVersionSection, plat::mod::kMaxVersionRecord);
  if (bytes) {
    auto rec = plat::mod::VersionRecord::Parse(*bytes);
    uint16_t lang = 0, cp = 0;
    if (rec) rec->FirstTranslation(lang, cp);
  }
  return 0;
}
