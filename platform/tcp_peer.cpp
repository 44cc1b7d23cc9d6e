#include "platform/tcp_peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

bool TcpPeerAccount(int fd, uid_t& uid) {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || local.sin_family != AF_INET ||
      peer.sin_family != AF_INET)
    return false;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = peer.sin_port;
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(nl, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
      static_cast<ssize_t>(sizeof(ask))) {
    // The answer is one message: the socket, or an error when it is not on
    // this machine. A short wait bounds a kernel that does not answer.
    alignas(nlmsghdr) char answer[8192];
    pollfd p{nl, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, 1000) == 1 ? ::recv(nl, answer, sizeof(answer), 0) : -1;
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == local.sin_port &&
          m->id.idiag_src[0] == peer.sin_addr.s_addr && m->id.idiag_dst[0] == local.sin_addr.s_addr) {
        uid = static_cast<uid_t>(m->idiag_uid);
        found = true;
      }
      break;
    }
  }
  ::close(nl);
  return found;
}

}  // namespace plat
