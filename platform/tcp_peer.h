#pragma once
// The account at the other end of a TCP connection when that end is on this
// machine: asked of the kernel's socket diagnostics (one exact lookup of the
// socket whose own end is the peer's address and whose other end is ours,
// not a walk of the whole table). Used to tell which local account a
// loopback client runs as, and to refuse a port another account took.
#include <sys/types.h>

namespace plat {

// False when the other end is not on this machine, the connection's
// addresses cannot be read or the kernel does not answer within a second.
bool TcpPeerAccount(int fd, uid_t& uid);

}  // namespace plat
