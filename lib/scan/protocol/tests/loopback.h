#pragma once
// A connected TCP pair on 127.0.0.1 for socket tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/scan/protocol/sockets.h"

namespace nvavsd::test {

struct LoopbackPair {
  int listener = -1;
  int client = -1;  // the connecting side
  int server = -1;  // the accepted side
  uint16_t port = 0;

  LoopbackPair() {
    listener = socket_listen(make_socket_address(htonl(INADDR_LOOPBACK), 0), 4);
    sockaddr_in bound{};
    socket_local_name(listener, &bound, nullptr);
    port = ntohs(bound.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = make_socket_address(htonl(INADDR_LOOPBACK), port);
    ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    server = socket_accept(listener);
  }
  ~LoopbackPair() {
    closeClient();
    closeServer();
    if (listener >= 0) ::close(listener);
  }
  void closeClient() {
    if (client >= 0) ::close(client);
    client = -1;
  }
  void closeServer() {
    if (server >= 0) ::close(server);
    server = -1;
  }
  // Shrinks the send buffers so that large writes have to be split.
  void smallBuffers() {
    int size = 4096;
    for (int s : {client, server}) setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  bool ok() const { return listener >= 0 && client >= 0 && server >= 0; }
};

}  // namespace nvavsd::test
