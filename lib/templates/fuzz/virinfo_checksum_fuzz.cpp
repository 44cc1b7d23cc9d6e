// Fuzzes the virus-information reader over arbitrary text bytes in a heap
// buffer of exactly their size, so any read or write past the text is seen.
// A text that is read has a checksum line within the window at its end, and
// its values are UTF-8; one that is refused leaves the accumulator alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/text.h"
#include "lib/templates/virus_info.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::templates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kVirInfoReadLimit) return 0;
  auto text = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(text.get(), data, size);
  VirInfoValues values;
  uint32_t checksum = 7;
  const bool read = CheckVirInfoChecksum(text.get(), static_cast<uint32_t>(size), values, checksum);
  if (!read) {
    if (checksum != 7 || !values.fileName.empty()) std::abort();
    return 0;
  }
  const std::string_view original(reinterpret_cast<const char*>(data), size);
  const size_t key =
      original.find("CheckSum=", size - 1 > kVirInfoChecksumWindow ? size - 1 - kVirInfoChecksumWindow : 0);
  if (size <= kVirInfoShortestText || key == std::string_view::npos) std::abort();
  for (const std::string* value :
       {&values.fileName, &values.message, &values.type, &values.server, &values.quarantineId})
    if (!plat::IsValidUtf8(*value)) std::abort();
  return 0;
}
