#pragma once
// A SCIP client written for the tests: raw sockets and its own byte building,
// independent of the server's message code, plus an in-process server with a
// listener thread that admits and hands over connections like the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scan-server/net/client_handler.h"
#include "scan-server/protocol/antiflood.h"
#include "scan-server/protocol/sockets.h"

namespace nvavsd::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void PutText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }
inline uint32_t Get32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) << 24 | static_cast<uint32_t>(b.at(at + 1)) << 16 |
         static_cast<uint32_t>(b.at(at + 2)) << 8 | b.at(at + 3);
}

// Header with the length filled in at the end.
inline Bytes Begin(uint16_t version, uint16_t id) {
  Bytes b;
  Put32(b, 0);
  Put16(b, version);
  Put16(b, id);
  return b;
}
inline Bytes Finish(Bytes b) {
  uint32_t n = static_cast<uint32_t>(b.size());
  b[0] = static_cast<uint8_t>(n >> 24);
  b[1] = static_cast<uint8_t>(n >> 16);
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
  return b;
}

inline Bytes Interaction(uint16_t version, uint16_t type, const std::string& name, const std::string& options = "",
                         uint16_t localMode = 0) {
  Bytes b = Begin(version, 0);
  Put16(b, type);
  Put16(b, static_cast<uint16_t>(name.size()));
  PutText(b, name);
  if (version >= 0x103) {
    Put32(b, static_cast<uint32_t>(options.size()));
    PutText(b, options);
    Put16(b, localMode);
  }
  return Finish(b);
}

inline Bytes Validation(uint16_t version, uint32_t tid, uint16_t returnMode = 2, const std::string& object = "a.eml") {
  Bytes b = Begin(version, 2);
  Put16(b, 0);  // client id
  Put32(b, tid);
  Put16(b, 3);  // direction
  Put16(b, 0);  // scan type
  Put16(b, returnMode);
  Put16(b, static_cast<uint16_t>(object.size()));
  PutText(b, object);
  if (version >= 0x101) {
    Put16(b, 3);
    Put16(b, 3);
    PutText(b, "src");
    Put16(b, 3);
    PutText(b, "dst");
  }
  if (version >= 0x102) {
    Put16(b, 0);
    Put32(b, 0);
  }
  return Finish(b);
}

inline Bytes Drop(uint32_t tid, uint16_t version = 0x106) {
  Bytes b = Begin(version, 4);
  Put16(b, 0);
  Put32(b, tid);
  return Finish(b);
}

inline Bytes Local(uint32_t tid, uint16_t kind, const std::string& name, uint16_t version = 0x106) {
  Bytes b = Begin(version, 100);
  Put16(b, 0);
  Put32(b, tid);
  Put16(b, kind);
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(name.size()));
  PutText(b, name);
  return Finish(b);
}

// One control connection of the test client.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_ok = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return m_ok; }
  int fd() const { return m_fd; }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  bool send(const Bytes& b) { return send(b.data(), b.size()); }
  bool send(const uint8_t* p, size_t n) {
    while (n) {
      ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Reads one whole message; empty when the connection ended or nothing came
  // within the limit (a safety net, not a measured time).
  Bytes read(int limitMs = 20000) {
    Bytes head = readExact(8, limitMs);
    if (head.size() != 8) return {};
    uint32_t len = Get32(head, 0);
    if (len < 8 || len > 1 << 20) return {};
    Bytes rest = readExact(len - 8, limitMs);
    if (rest.size() != len - 8) return {};
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  // True when the server closed the connection (end of stream or reset).
  bool closedByServer(int limitMs = 20000) {
    uint8_t c;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) return false;
    return ::recv(m_fd, &c, 1, 0) <= 0;
  }
  // True when nothing arrives within a short look (for "no reply" checks,
  // always followed by a message that must be answered first).
  bool nothingPending() {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  Bytes readExact(size_t n, int limitMs) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, limitMs) <= 0) break;
      ssize_t r = ::recv(m_fd, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  int m_fd = -1;
  bool m_ok = false;
};

// The server side as the daemon runs it: a listener on 127.0.0.1, an accept
// thread that admits each connection and hands it to the net server.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(ITransactionLayer* layer = nullptr, int32_t maxConnections = 0, int32_t perHost = 0)
      : flood(maxConnections, perHost), net(host, layer) {
    g_theAntiFlooder = &flood;
    ServerNetConfig c;
    c.keepAliveTimeoutSec = 600;
    c.sendTimeoutSec = 10;
    host.setNetConfig(c);
    host.setServerConfigText("Server: Test\nVersion: 1.0 (Windows)\nVirus-Database-Version: 7\nSupport: virus-check\n");
    m_listen = socket_listen(make_socket_address(htonl(INADDR_LOOPBACK), 0), 128);
    sockaddr_in bound{};
    socket_local_name(m_listen, &bound, nullptr);
    port = ntohs(bound.sin_port);
    m_thread = std::thread([this] { acceptLoop(); });
  }
  ~ServerUnderTest() { stop(); }

  void stop() {
    if (!m_thread.joinable()) return;
    host.setStopRequested(true);
    socket_shutdown(m_listen);
    m_thread.join();
    socket_close(m_listen);
    net.closeControlConnections();
    joined = net.joinClientThreads(30000);
    g_theAntiFlooder = nullptr;
  }
  void setConfig(const std::function<void(ServerNetConfig&)>& edit) {
    ServerNetConfig c = host.netConfig();
    edit(c);
    host.setNetConfig(c);
  }

  FServerNetHost host;
  FAntiFlood flood;
  FNetServer net;
  uint16_t port = 0;
  bool joined = false;
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};

 private:
  void acceptLoop() {
    for (;;) {
      int s = socket_accept(m_listen);
      if (s < 0 || host.stopRequested()) {
        if (s >= 0) socket_close(s);
        return;
      }
      std::string peer;
      if (net.admitConnection(s, peer)) {
        if (net.begetClient(s, peer)) ++accepted;
      } else {
        ++refused;
      }
    }
  }
  int m_listen = -1;
  std::thread m_thread;
};

}  // namespace nvavsd::test
