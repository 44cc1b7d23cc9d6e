// Feeds arbitrary bytes to a control connection, as a client would send
// them, and lets the client handler read and answer them one by one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/scan/protocol/sockets.h"
#include "scan-server/net/client_handler.h"
#include "tests/support/fuzz_target.h"

namespace {

struct Fixture {
  nvavsd::FServerNetHost host;
  nvavsd::FNetServer net{host};
  int listener = -1;
  uint16_t port = 0;

  Fixture() {
    nvavsd::sockets_init();
    nvavsd::ServerNetConfig c;
    c.keepAliveTimeoutSec = 0;  // everything sent is already there
    c.sendTimeoutSec = 0;       // replies nobody reads never block
    host.setNetConfig(c);
    host.setServerConfigText("Server: Fuzz\nSupport:\n");
    listener = nvavsd::socket_listen(nvavsd::make_socket_address(htonl(INADDR_LOOPBACK), 0), 8);
    sockaddr_in bound{};
    nvavsd::socket_local_name(listener, &bound, nullptr);
    port = ntohs(bound.sin_port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;
  if (size > 65536) return 0;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = nvavsd::make_socket_address(htonl(INADDR_LOOPBACK), f->port);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(client);
    return 0;
  }
  int server = nvavsd::socket_accept(f->listener);
  if (server < 0) {
    ::close(client);
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t w = ::send(client, data + sent, size - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  ::shutdown(client, SHUT_WR);

  auto* c = new nvavsd::FClient(1, server, "");
  auto* h = new nvavsd::FClientHandler(c, f->net);
  h->addRef();
  for (int i = 0; i < 100000 && h->processRequest() == 0; ++i) {
  }
  // The client end goes first, with a reset: a normal close after its
  // shutdown would leave the connection in TIME_WAIT on the client's port for
  // a minute, and after some ten thousand inputs every local port would be
  // waiting, so each connect would crawl through the port range.
  linger abort{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  ::close(client);
  h->terminate();
  h->release();  // and with it the client, which closes its socket
  return 0;
}
