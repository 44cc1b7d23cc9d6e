// Fuzzes the own-mail stamp reader over any header block: it is read
// without fault, and no stamp the fuzzer writes is taken for one of this
// installation's (it cannot know the secret).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "smtp-sink/message/fuzz/fuzz_root.h"
#include "smtp-sink/message/own_stamp.h"
#include "tests/support/fuzz_target.h"

namespace {
velmoran::smtpsink::test::FuzzRoot g_root;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  velmoran::mime::CMfcHeaders headers(
      velmoran::mime::CMfcString(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)));
  if (velmoran::smtpsink::IsOwnRecentMessage(&headers, {"a@example.test"})) std::abort();
  return 0;
}
