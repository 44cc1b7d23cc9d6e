// Mail bytes through the container layer: parts decoded, headers checked,
// embedded messages opened in turn (archives left out, they have their own
// target).
#include "standins/scanfw/containers/fuzz/walk.h"
#include "standins/scanfw/containers/header_check.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmoran::containers::fuzz::Walk(data, size, ~velmoran::containers::kKindMail);
  velmoran::containers::CheckHeaderBlock(std::string_view(reinterpret_cast<const char*>(data), size), true);
  return 0;
}
