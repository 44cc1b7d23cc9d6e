#include "standins/exchange/smtp/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmoran::exchange::smtp {

int MillisecondsUntil(SocketClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  return left <= 0 ? 0 : left > 3600000 ? 3600000 : static_cast<int>(left);
}

SendResult SendBefore(int fd, std::string_view bytes, SocketClock::time_point deadline, int wakeFd) {
  while (!bytes.empty()) {
    // MSG_DONTWAIT: a blocking socket whose buffer is full waits in poll,
    // where the deadline and the wake descriptor reach it.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return SendResult::Failed;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    const int left = MillisecondsUntil(deadline);
    if (left == 0) return SendResult::TimedOut;
    int ready = poll(p, wakeFd >= 0 ? 2 : 1, left);
    if (ready < 0 && errno != EINTR) return SendResult::Failed;
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return SendResult::Woken;
  }
  return SendResult::Sent;
}

}  // namespace velmoran::exchange::smtp
