// Archive bytes through the container layer: every member opened, read and
// opened again in turn (mails left out, they have their own target).
#include "standins/scanfw/containers/fuzz/walk.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmoran::containers::fuzz::Walk(data, size, velmoran::containers::kKindMail);
  return 0;
}
