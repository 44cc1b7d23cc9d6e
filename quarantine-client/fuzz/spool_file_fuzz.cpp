// The spool-file reader on a file of any bytes (a memory file, so the
// checks after opening run exactly as on disk).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarantine-client/spool_request.h"
#include "tests/support/fuzz_target.h"
#include "tests/support/memory_request_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VltRequestHeader header;
  CPropertyBag bag;
  HRESULT hr = E_FAIL;
  if (!velmoran::test::LoadVltRequestBytes(data, size, header, bag, hr)) return 0;
  if (hr == S_OK) {
    // Accepted files are exactly a header and a whole, valid bag.
    if (size != kVltRequestHeaderSize + header.bagSize || bag.isError() || bag.GetSize() > header.bagSize ||
        std::memcmp(bag.GetBag(), data + kVltRequestHeaderSize, bag.GetSize()) != 0)
      abort();
  } else if (hr != MakeHr(0x8007000Du) && hr != E_OUTOFMEMORY && hr != E_FAIL) {
    abort();
  }
  return 0;
}
