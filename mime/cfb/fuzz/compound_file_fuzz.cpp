// Feeds arbitrary bytes (an embedded object of a mail) to the compound-file
// reader; a file it accepts is written again, and that file must read back
// with as many entries, and write again to the same bytes once its entries
// are in the writer's order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mime/cfb/compound_file.h"
#include "tests/support/fuzz_target.h"

using velmoran::cfb::CompoundFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CompoundFile file;
  if (!CompoundFile::Parse(std::span<const uint8_t>(data, size), file)) return 0;
  const std::vector<uint8_t> again = file.Serialize();
  if (again.empty()) return 0;
  CompoundFile back;
  if (!CompoundFile::Parse(again, back) || back.size() != file.size()) std::abort();
  const std::vector<uint8_t> second = back.Serialize();
  CompoundFile third;
  if (!CompoundFile::Parse(second, third) || third.Serialize() != second) std::abort();
  return 0;
}
