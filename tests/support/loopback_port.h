#pragma once
// Loopback TCP for tests and benchmarks: a port on 127.0.0.1 that was free
// a moment ago (the kernel's pick), and a plain connection to a port there.
#include <cstdint>

namespace velmoran::test {

uint16_t FreeLoopbackPort();
// A connected, blocking socket (closed on exec), or -1.
int ConnectLoopback(uint16_t port);

}  // namespace velmoran::test
