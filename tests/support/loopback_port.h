#pragma once
// Loopback TCP for tests and benchmarks: a port on 127.0.0.1 that was free
// a moment ago, and a plain connection to a port there.
#include <sys/types.h>

#include <cstdint>

namespace velmoran::test {

// A random free port below the kernel's ephemeral range (the kernel's pick
// when there is none); 0 when none is free.
uint16_t FreeLoopbackPort();
// A connected, blocking socket (closed on exec), or -1.
int ConnectLoopback(uint16_t port);
// Whether process `pid` itself holds a listening TCP socket on `port` (IPv4).
// A peer server's readiness check: a port picked free a moment ago can be
// taken by another test's server, which would answer a plain connect.
bool ListensOn(pid_t pid, uint16_t port);

}  // namespace velmoran::test
