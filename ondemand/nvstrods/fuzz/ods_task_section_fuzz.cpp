// Outside bytes as the 256-byte task section: the reader stays inside it,
// and what it reads, written back, reads the same (cut to 127 units).
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "ondemand/nvstrods/task_queue.h"
#include "platform/text.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmoran::nvstrods;
  std::array<uint8_t, kTaskSectionBytes> view{};
  if (size > 0) std::memcpy(view.data(), data, size < view.size() ? size : view.size());
  const std::string id = ReadTaskSection(view.data());
  std::array<uint8_t, kTaskSectionBytes> again{};
  WriteTaskSection(again.data(), id);
  const std::string back = ReadTaskSection(again.data());
  if (plat::Utf8ToUtf16(back).size() > kMaxTaskIdUnits) __builtin_trap();
  if (id.compare(0, back.size(), back) != 0) __builtin_trap();
  return 0;
}
