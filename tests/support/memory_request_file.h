#pragma once
// A request file of the given bytes, read by the request reader through an
// open descriptor of a memory file, so the reader's checks after opening
// run exactly as on disk (for fuzz targets).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "quarantine-client/spool_request.h"

namespace velmoran::test {

// False when the memory file could not be made; otherwise `hr` is the
// reader's answer.
inline bool LoadVltRequestBytes(const uint8_t* data, size_t size, VltRequestHeader& header, CPropertyBag& bag,
                                HRESULT& hr) {
  const int fd = memfd_create("request", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return false;
  }
  hr = LoadVltRequestFd(fd, header, bag);
  close(fd);
  return true;
}

}  // namespace velmoran::test
