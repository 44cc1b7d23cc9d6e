#include "lib/scan/protocol/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "platform/tcp_peer.h"

namespace nvavsd {
namespace {

thread_local int t_socketError = 0;
std::atomic<bool> g_reuseAddress{false};

// Records errno as the thread's socket error.
void record_errno() { t_socketError = socket_error_from_errno(errno); }

void map_failure_to_errno() {
  switch (t_socketError) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
      errno = 11;
      break;
    case WSAECONNABORTED:
    case WSAECONNRESET:
      errno = WSAECONNRESET;
      break;
    default:
      break;
  }
}

using Clock = std::chrono::steady_clock;

// poll on one socket until an event of `events` or the deadline; 1 ready,
// 0 time-out, -1 failure. Retries after signals with the time left.
int poll_one(int sock, short events, int64_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(timeoutMs, 0));
  for (;;) {
    int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{sock, events, 0};
    int rc = poll(&p, 1, timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      record_errno();
      return -1;
    }
    if (rc == 0) {
      if (timeoutMs >= 0 && left < INT_MAX) return 0;
      continue;  // a wait longer than poll can take at once
    }
    if (p.revents & POLLNVAL) {
      t_socketError = WSAENOTSOCK;
      return -1;
    }
    return 1;
  }
}

bool wait_for(int sock, short events, int timeoutSeconds) {
  if (timeoutSeconds < 0) {
    t_socketError = WSAETIMEDOUT;
    return false;
  }
  int rc = poll_one(sock, events, int64_t{timeoutSeconds} * 1000);
  if (rc > 0) return true;
  if (rc == 0) t_socketError = WSAETIMEDOUT;
  return false;
}

int name_of(int sock, bool peer, sockaddr_in* address, std::string* hostName) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) {
    record_errno();
    map_failure_to_errno();
    return -1;
  }
  if (ss.ss_family != AF_INET) {
    t_socketError = WSAEAFNOSUPPORT;
    return -1;
  }
  std::memcpy(address, &ss, sizeof(sockaddr_in));
  if (hostName) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in), host, sizeof(host),
                    nullptr, 0, NI_NAMEREQD) != 0) {
      t_socketError = WSAEINVAL;
      return -1;
    }
    *hostName = host;
  }
  return 0;
}

}  // namespace

int socket_error_from_errno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return err;
  }
}

void set_socket_error(int code) { t_socketError = code; }

int sockets_init() {
  // Sends pass MSG_NOSIGNAL; ignoring SIGPIPE as well covers writes to
  // sockets made by code outside this layer.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 0 : -1;
}

int socket_errno() {
  switch (t_socketError) {
    case 10000: return 0;
    case WSAEINTR: return 4;
    case WSAEBADF: return 9;
    case WSAEACCES: return 13;
    case WSAEFAULT: return 14;
    case WSAEINVAL: return 22;
    case WSAEMFILE: return 24;
    default: return t_socketError;
  }
}

int socket_last_error() {
  const int e = socket_errno();
  return (e > 0 && e < 10000) ? e + 10000 : e;
}

bool set_socket_reuse_address(bool on) { return g_reuseAddress.exchange(on); }

int socket_create(const char* kind) {
  if (!kind) {
    t_socketError = WSAEINVAL;
    return INVALID_SOCKET_FD;
  }
  int type = std::strcmp(kind, "udp") == 0 ? SOCK_DGRAM : SOCK_STREAM;
  int sock = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    record_errno();
    return INVALID_SOCKET_FD;
  }
  if (g_reuseAddress.load()) {
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      record_errno();
      close(sock);
      return INVALID_SOCKET_FD;
    }
  }
  return sock;
}

int socket_listen(const sockaddr_in& address, int backlog) {
  int sock = socket_create("tcp");
  if (sock < 0) return INVALID_SOCKET_FD;
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(sock, backlog) != 0) {
    record_errno();
    close(sock);
    return INVALID_SOCKET_FD;
  }
  return sock;
}

namespace {

// The kernel's local port range (the usual default when it cannot be read),
// read once per process: a forked child may live in another network
// namespace with a range of its own.
std::pair<uint16_t, uint16_t> LocalPortRange() {
  static std::atomic<uint64_t> cached{0};  // pid << 32 | low << 16 | high
  const uint64_t pid = static_cast<uint32_t>(getpid());
  if (uint64_t c = cached.load(std::memory_order_relaxed); c >> 32 == pid)
    return {static_cast<uint16_t>(c >> 16), static_cast<uint16_t>(c)};
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    unsigned a = 0, b = 0;
    if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 0 && a <= b && b <= 65535) low = a, high = b;
    std::fclose(f);
  }
  cached.store(pid << 32 | low << 16 | high, std::memory_order_relaxed);
  return {static_cast<uint16_t>(low), static_cast<uint16_t>(high)};
}

}  // namespace

int socket_bind_any_port(int sock, sockaddr_in address) {
  // Ports of the local range by number first: each try is one lookup, where
  // the kernel's own choice walks the range past every held port, which
  // costs milliseconds once tens of thousands of connections wait in
  // TIME_WAIT. Its choice remains the last resort.
  constexpr int kPortTries = 64;
  const auto [low, high] = LocalPortRange();
  thread_local std::minstd_rand pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> port(low, high);
  for (int i = 0; i < kPortTries; ++i) {
    address.sin_port = htons(static_cast<uint16_t>(port(pick)));
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
    if (errno != EADDRINUSE) break;
  }
  address.sin_port = 0;
  if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return 0;
  record_errno();
  return -1;
}

int socket_accept(int listenSock) {
  for (;;) {
    int sock = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock >= 0) return sock;
    if (errno == EINTR) continue;
    record_errno();
    if (t_socketError == WSAEWOULDBLOCK || t_socketError == WSAEINPROGRESS) errno = 11;
    return INVALID_SOCKET_FD;
  }
}

int socket_close(int sock) {
  if (close(sock) == 0) return 0;
  record_errno();
  map_failure_to_errno();
  return -1;
}

int socket_shutdown(int sock) {
  if (shutdown(sock, SHUT_RDWR) == 0) return 0;
  record_errno();
  return -1;
}

bool SocketSet::contains(int sock) const { return std::find(fds.begin(), fds.end(), sock) != fds.end(); }

int socket_select(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, int timeoutMs) {
  std::vector<pollfd> polls;
  auto add = [&](SocketSet* set, short events) {
    if (!set) return;
    for (int fd : set->fds) polls.push_back(pollfd{fd, events, 0});
  };
  add(readSet, POLLIN);
  add(writeSet, POLLOUT);
  add(errorSet, POLLPRI);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  int rc;
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    }
    rc = poll(polls.data(), polls.size(), wait);
    if (rc < 0 && errno == EINTR) continue;
    break;
  }
  if (rc < 0) {
    record_errno();
    map_failure_to_errno();
    return -1;
  }
  if (rc == 0) {
    t_socketError = WSAETIMEDOUT;
    if (readSet) readSet->clear();
    if (writeSet) writeSet->clear();
    if (errorSet) errorSet->clear();
    return 0;
  }
  for (const pollfd& p : polls) {
    if (p.revents & POLLNVAL) {
      t_socketError = WSAENOTSOCK;
      return -1;
    }
  }
  // Rebuild each set from its own slice of the poll records.
  size_t at = 0;
  int ready = 0;
  auto take = [&](SocketSet* set, short wanted) {
    if (!set) return;
    std::vector<int> keep;
    for (size_t i = 0; i < set->fds.size(); ++i, ++at) {
      if (polls[at].revents & wanted) keep.push_back(set->fds[i]);
    }
    ready += static_cast<int>(keep.size());
    set->fds = std::move(keep);
  };
  take(readSet, POLLIN | POLLHUP | POLLERR);
  take(writeSet, POLLOUT | POLLHUP | POLLERR);
  take(errorSet, POLLPRI | POLLERR);
  return ready;
}

long socket_recv(int sock, void* buffer, size_t size) {
  if (!buffer) return -1;
  for (;;) {
    ssize_t n = recv(sock, buffer, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    record_errno();
    map_failure_to_errno();
    return -1;
  }
}

long socket_recv_nowait(int sock, void* buffer, size_t size) {
  if (!buffer) return -1;
  for (;;) {
    ssize_t n = recv(sock, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    record_errno();
    return -1;
  }
}

long socket_recv_all(int sock, void* buffer, size_t size) {
  if (!buffer) return -1;
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    long n = socket_recv(sock, p + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long socket_send_all(int sock, const void* data, size_t size) {
  if (!data) return -1;
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = send(sock, p + done, size - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      record_errno();
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(size);
}

namespace {

// Receives at least `minimum` and at most `capacity` bytes. What has arrived
// is taken at once; only when nothing is there does wait(sock) wait for the
// next part, so a message that is already whole costs no poll.
template <typename Wait>
IoStatus recv_at_least(int sock, void* buffer, size_t minimum, size_t capacity, size_t& done, Wait wait) {
  auto* p = static_cast<uint8_t*>(buffer);
  done = 0;
  while (done < minimum) {
    ssize_t n = recv(sock, p + done, capacity - done, MSG_DONTWAIT);
    if (n == 0) return IoStatus::Closed;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(sock)) return t_socketError == WSAETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed;
        continue;
      }
      record_errno();
      return IoStatus::Failed;
    }
    done += static_cast<size_t>(n);
  }
  return IoStatus::Complete;
}

template <typename Wait>
IoStatus recv_exact(int sock, void* buffer, size_t size, size_t& done, Wait wait) {
  return recv_at_least(sock, buffer, size, size, done, wait);
}

}  // namespace

IoStatus socket_recv_exact(int sock, void* buffer, size_t size, int timeoutSeconds, size_t& done) {
  return recv_exact(sock, buffer, size, done, [timeoutSeconds](int s) { return wait_for(s, POLLIN, timeoutSeconds); });
}

namespace {

// Sends all bytes; only when the socket takes nothing more does wait(sock)
// wait until it does.
template <typename Wait>
IoStatus send_exact(int sock, const void* data, size_t size, size_t& done, Wait wait) {
  const auto* p = static_cast<const uint8_t*>(data);
  done = 0;
  while (done < size) {
    // Non-blocking for this one call, so a send that fits only in part
    // returns what fitted instead of blocking past the time-out.
    ssize_t n = send(sock, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait(sock)) return t_socketError == WSAETIMEDOUT ? IoStatus::TimedOut : IoStatus::Failed;
        continue;
      }
      record_errno();
      return IoStatus::Failed;
    }
    done += static_cast<size_t>(n);
  }
  return IoStatus::Complete;
}

// Waits for `events` until the deadline; past it, looks once.
bool wait_until(int sock, short events, std::chrono::steady_clock::time_point deadline) {
  int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  int rc = poll_one(sock, events, std::max<int64_t>(left, 0));
  if (rc == 0) t_socketError = WSAETIMEDOUT;
  return rc > 0;
}

}  // namespace

IoStatus socket_send_exact(int sock, const void* data, size_t size, int timeoutSeconds, size_t& done) {
  return send_exact(sock, data, size, done, [timeoutSeconds](int s) { return wait_for(s, POLLOUT, timeoutSeconds); });
}

IoStatus socket_send_exact_until(int sock, const void* data, size_t size,
                                 std::chrono::steady_clock::time_point deadline, size_t& done) {
  return send_exact(sock, data, size, done, [deadline](int s) { return wait_until(s, POLLOUT, deadline); });
}

IoStatus socket_recv_exact_until(int sock, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline,
                                 size_t& done) {
  return recv_exact(sock, buffer, size, done, [deadline](int s) { return wait_until(s, POLLIN, deadline); });
}

IoStatus socket_recv_at_least_until(int sock, void* buffer, size_t minimum, size_t capacity,
                                    std::chrono::steady_clock::time_point deadline, size_t& done) {
  if (capacity < minimum) capacity = minimum;
  return recv_at_least(sock, buffer, minimum, capacity, done,
                       [deadline](int s) { return wait_until(s, POLLIN, deadline); });
}

bool socket_wait_readable(int sock, int timeoutSeconds) { return wait_for(sock, POLLIN, timeoutSeconds); }

bool socket_wait_readable_until(int sock, std::chrono::steady_clock::time_point deadline) {
  return wait_until(sock, POLLIN, deadline);
}

bool socket_wait_writable(int sock, int timeoutSeconds) { return wait_for(sock, POLLOUT, timeoutSeconds); }

int socket_local_name(int sock, sockaddr_in* address, std::string* hostName) {
  sockaddr_in ignored{};
  return name_of(sock, false, address ? address : &ignored, hostName);
}

int socket_peer_name(int sock, sockaddr_in* address, std::string* hostName) {
  if (!address) return -1;
  return name_of(sock, true, address, hostName);
}

bool socket_local_address(int sock, std::string& text) {
  sockaddr_in a{};
  if (name_of(sock, false, &a, nullptr) != 0) return false;
  text = dotted_address(a.sin_addr.s_addr);
  return true;
}

bool socket_peer_address(int sock, std::string& text) {
  sockaddr_in a{};
  if (name_of(sock, true, &a, nullptr) != 0) return false;
  text = dotted_address(a.sin_addr.s_addr);
  return true;
}

std::string socket_local_address_text(int sock) {
  std::string text;
  return socket_local_address(sock, text) ? text : "127.0.0.1";
}

std::string socket_peer_address_text(int sock) {
  std::string text;
  return socket_peer_address(sock, text) ? text : "127.0.0.1";
}

uint32_t socket_local_host_address() {
  static std::once_flag once;
  static std::string hostName;
  std::call_once(once, [] {
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) == 0 && name[0]) {
      hostName = name;
    } else {
      hostName = "localhost";
    }
  });
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  uint32_t address = htonl(INADDR_LOOPBACK);
  if (getaddrinfo(hostName.c_str(), nullptr, &hints, &res) == 0 && res) {
    address = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  }
  if (res) freeaddrinfo(res);
  return address;
}

long socket_map_result(long result) {
  if (result == -1) map_failure_to_errno();
  return result;
}

sockaddr_in make_socket_address(uint32_t addressNetworkOrder, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addressNetworkOrder;
  a.sin_port = htons(port);
  return a;
}

bool parse_dotted_address(const std::string& text, uint32_t& addressNetworkOrder) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  addressNetworkOrder = a.s_addr;
  return true;
}

std::string dotted_address(uint32_t addressNetworkOrder) {
  in_addr a{};
  a.s_addr = addressNetworkOrder;
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

bool socket_peer_account(int sock, uid_t& uid) { return plat::TcpPeerAccount(sock, uid); }

}  // namespace nvavsd
