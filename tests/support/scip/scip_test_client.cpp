#include "tests/support/scip/scip_test_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/scan/protocol/sockets.h"
#include "platform/bytes.h"

namespace nvavsd::test {

void Put16(Bytes& b, uint16_t v) {
  b.resize(b.size() + 2);
  plat::StoreU16be(b.data() + b.size() - 2, v);
}
void Put32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  plat::StoreU32be(b.data() + b.size() - 4, v);
}
void PutText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
uint16_t Get16(const Bytes& b, size_t at) {
  (void)b.at(at + 1);
  return plat::LoadU16be(b.data() + at);
}
uint32_t Get32(const Bytes& b, size_t at) {
  (void)b.at(at + 3);
  return plat::LoadU32be(b.data() + at);
}

Bytes Begin(uint16_t version, uint16_t id) {
  Bytes b;
  Put32(b, 0);
  Put16(b, version);
  Put16(b, id);
  return b;
}

Bytes Finish(Bytes b) {
  plat::StoreU32be(b.data(), static_cast<uint32_t>(b.size()));
  return b;
}

Bytes Interaction(uint16_t version, uint16_t type, const std::string& name, const std::string& options,
                  uint16_t localMode) {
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

Bytes Validation(uint16_t version, uint32_t tid, uint16_t returnMode, const std::string& object,
                 const std::string& source, const std::string& destination, const std::string& options) {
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
    Put16(b, static_cast<uint16_t>(source.size()));
    PutText(b, source);
    Put16(b, static_cast<uint16_t>(destination.size()));
    PutText(b, destination);
  }
  if (version >= 0x102) {
    Put16(b, 0);
    Put32(b, static_cast<uint32_t>(options.size()));
    PutText(b, options);
  }
  return Finish(b);
}

Bytes Drop(uint32_t tid, uint16_t version) {
  Bytes b = Begin(version, 4);
  Put16(b, 0);
  Put32(b, tid);
  return Finish(b);
}

Bytes Local(uint32_t tid, uint16_t kind, const std::string& name, uint16_t version) {
  Bytes b = Begin(version, 100);
  Put16(b, 0);
  Put32(b, tid);
  Put16(b, kind);
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(name.size()));
  PutText(b, name);
  return Finish(b);
}

RawClient::RawClient(uint16_t port) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  m_ok = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

void RawClient::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

bool RawClient::send(const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Bytes RawClient::read(int limitMs) {
  Bytes head = readExact(8, limitMs);
  if (head.size() != 8) return {};
  uint32_t len = Get32(head, 0);
  if (len < 8 || len > 1 << 20) return {};
  Bytes rest = readExact(len - 8, limitMs);
  if (rest.size() != len - 8) return {};
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

bool RawClient::closedByServer(int limitMs) {
  uint8_t c;
  pollfd p{m_fd, POLLIN, 0};
  if (::poll(&p, 1, limitMs) <= 0) return false;
  return ::recv(m_fd, &c, 1, 0) <= 0;
}

bool RawClient::nothingPending() {
  pollfd p{m_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Bytes RawClient::readExact(size_t n, int limitMs) {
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

ServerUnderTest::ServerUnderTest(ITransactionLayer* layer, int32_t maxConnections, int32_t perHost)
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

void ServerUnderTest::stop() {
  if (!m_thread.joinable()) return;
  host.setStopRequested(true);
  socket_shutdown(m_listen);
  m_thread.join();
  socket_close(m_listen);
  net.closeControlConnections();
  joined = net.joinClientThreads(30000);
  g_theAntiFlooder = nullptr;
}

void ServerUnderTest::setConfig(const std::function<void(ServerNetConfig&)>& edit) {
  ServerNetConfig c = host.netConfig();
  edit(c);
  host.setNetConfig(c);
}

void ServerUnderTest::acceptLoop() {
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

}  // namespace nvavsd::test
