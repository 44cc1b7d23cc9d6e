// Fuzzes the walk of an OLE package stream with a fixed expected name over
// arbitrary bytes in a heap buffer of exactly their size, so a step outside
// the bytes is seen. A file that is found lies inside them, before the last
// byte; when none is found the pointer and length are left as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/templates/virus_info.h"
#include "tests/support/fuzz_target.h"

using namespace velmoran::templates;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kVirInfoReadLimit + 1) return 0;
  auto bytes = std::make_unique<uint8_t[]>(size);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  uint8_t* file = bytes.get();
  uint32_t length = static_cast<uint32_t>(size);
  if (!Find_Ole10Native_Data("Attachment_Information.txt", file, length)) {
    if (file != bytes.get() || length != size) std::abort();
    return 0;
  }
  if (file < bytes.get() || file + length > bytes.get() + size - 1) std::abort();
  return 0;
}
