#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace velmoran::test {

namespace {

// Picks lie above the ports of well-known services.
constexpr unsigned kPickLow = 20000;

// The port of a socket bound to 127.0.0.1:`port` (0: the kernel's pick), or
// 0 when the bind fails.
uint16_t BindLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    bound = ntohs(a.sin_port);
  }
  close(fd);
  return bound;
}

// The lowest port of the kernel's ephemeral range.
unsigned EphemeralLow() {
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  return low;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  // Below the kernel's ephemeral range: on a busy machine its own picks
  // (outgoing connections, servers bound to port 0) and the connections in
  // TIME_WAIT they leave would otherwise take the port before our server
  // binds it. A random port there that binds now; the kernel's pick when
  // none does.
  static thread_local std::minstd_rand random(std::random_device{}());
  const unsigned low = std::min(EphemeralLow(), 65536u);
  if (low > kPickLow) {
    std::uniform_int_distribution<unsigned> pick(kPickLow, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (uint16_t port = BindLoopback(static_cast<uint16_t>(pick(random)))) return port;
    }
  }
  return BindLoopback(0);
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ListensOn(pid_t pid, uint16_t port) {
  // Inodes of the listening sockets on the port, from the kernel's table
  // ("sl local_address rem_address st ... inode", the port in hex, 0A =
  // LISTEN).
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || state != "0A") continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    const auto target = std::filesystem::read_symlink(fd.path(), ignored);
    if (!ignored && inodes.count(target.string()) != 0) return true;
  }
  return false;
}

}  // namespace velmoran::test
