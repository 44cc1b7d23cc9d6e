// The spool-file reader on a file of any bytes (a memory file, so the
// checks after opening run exactly as on disk).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quarantine-client/spool_request.h"
#include "tests/support/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("spool", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  VltRequestHeader header;
  CPropertyBag bag;
  const HRESULT hr = LoadVltRequestFd(fd, header, bag);
  close(fd);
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
