// Mail bytes through the container layer: parts decoded, headers checked,
// embedded messages opened in turn (archives left out, they have their own
// target).
#include "standins/scanfw/containers/fuzz/walk.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmoran::containers::fuzz::Walk(data, size, ~velmoran::containers::kKindMail);
  return 0;
}
