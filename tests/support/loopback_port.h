#pragma once
// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick).
#include <cstdint>

namespace velmoran::test {

uint16_t FreeLoopbackPort();

}  // namespace velmoran::test
