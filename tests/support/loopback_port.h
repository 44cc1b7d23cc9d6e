#pragma once
// Loopback TCP for tests and benchmarks: a port on 127.0.0.1 that was free
// a moment ago (the kernel's pick), and a plain connection to a port there.
#include <sys/types.h>

#include <cstdint>

namespace velmoran::test {

uint16_t FreeLoopbackPort();
// A connected, blocking socket (closed on exec), or -1.
int ConnectLoopback(uint16_t port);
// Whether process `pid` itself holds a listening TCP socket on `port` (IPv4).
// A peer server's readiness check: a port picked free a moment ago can be
// taken by another test's server, which would answer a plain connect.
bool ListensOn(pid_t pid, uint16_t port);

}  // namespace velmoran::test
