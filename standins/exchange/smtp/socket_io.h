#pragma once
// Writes of the host's sockets with a deadline: every byte the host sends
// to a client or to the MTA's back port is written by SendBefore, which
// never waits past the deadline for a peer that does not read, and returns
// at once when the optional wake descriptor (the server's stop pipe)
// becomes readable. The socket may be blocking or not; it is never left
// waiting in send().
#include <chrono>
#include <string_view>

namespace velmoran::exchange::smtp {

using SocketClock = std::chrono::steady_clock;

enum class SendResult { Sent, TimedOut, Woken, Failed };

SendResult SendBefore(int fd, std::string_view bytes, SocketClock::time_point deadline, int wakeFd = -1);

// Milliseconds left until `deadline` (0 once it passed), for poll.
int MillisecondsUntil(SocketClock::time_point deadline);

}  // namespace velmoran::exchange::smtp
