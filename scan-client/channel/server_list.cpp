// The server list of an interaction and the client's TCP connects.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "lib/scan/protocol/sockets.h"
#include "scan-client/channel/channel_internal.h"

namespace velmoran::nvcipc::detail {

namespace {

constexpr size_t kMaxHostName = 253;

bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostName) return false;
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace

bool ParseServerList(std::string_view servers, std::string_view defaultService, std::vector<ServerAddress>& out) {
  out.clear();
  if (servers.size() > kMaxServerListLength) return false;
  uint16_t defaultPort = 0;
  while (!defaultService.empty() && defaultService.front() == ' ') defaultService.remove_prefix(1);
  while (!defaultService.empty() && defaultService.back() == ' ') defaultService.remove_suffix(1);
  if (!ParsePort(defaultService, defaultPort)) defaultPort = 0;
  size_t i = 0;
  while (i < servers.size()) {
    auto separator = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (i < servers.size() && separator(servers[i])) ++i;
    size_t start = i;
    while (i < servers.size() && !separator(servers[i])) ++i;
    if (start == i) break;
    std::string_view entry = servers.substr(start, i - start);
    ServerAddress a;
    size_t colon = entry.rfind(':');
    std::string_view host = entry;
    a.port = defaultPort;
    if (colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      if (!ParsePort(entry.substr(colon + 1), a.port)) return false;
    }
    if (a.port == 0) return false;
    if (!IsHostName(host)) return false;
    a.host = std::string(host);
    a.name = a.host + ":" + std::to_string(a.port);
    if (out.size() == kMaxServers) return false;
    out.push_back(std::move(a));
  }
  return !out.empty();
}

Socket::~Socket() {
  if (fd >= 0) ::close(fd);
}

int ConnectTo(uint32_t addressNetworkOrder, uint16_t port, uint32_t timeoutSec, const std::atomic<bool>* stop,
              int32_t& code) {
  code = NVCIP_E_CONNECT;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in to = nvavsd::make_socket_address(addressNetworkOrder, port);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    // Waits in slices so that a stop is seen within a fraction of a second.
    uint64_t leftMs = static_cast<uint64_t>(timeoutSec) * 1000;
    for (;;) {
      if (stop && stop->load()) {
        ::close(fd);
        code = NVCIP_E_ABORTED;
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      int slice = leftMs < 200 ? static_cast<int>(leftMs) : 200;
      int n = ::poll(&p, 1, slice);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) {
        ::close(fd);
        return -1;
      }
      if (n == 0) {
        leftMs -= static_cast<uint64_t>(slice);
        if (leftMs == 0) {
          ::close(fd);
          return -1;
        }
      }
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Requests are written whole; without this each would wait for the
  // server's delayed acknowledgement of the one before.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  code = NVCIP_OK;
  return fd;
}

}  // namespace velmoran::nvcipc::detail
