// The socket layer on loopback: partial transfers, time-outs, addresses,
// error numbers.
#include "lib/scan/protocol/sockets.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "lib/scan/protocol/tests/loopback.h"
#include "tests/support/temp_root.h"

namespace nvavsd {
namespace {

using test::LoopbackPair;

class Sockets : public ::testing::Test {
 protected:
  velmoran::test::TempRoot m_root;
};

TEST_F(Sockets, ErrorNumbersFoldAsCallersExpect) {
  const std::pair<int, int> folded[] = {{10000, 0}, {10004, 4}, {10009, 9},       {10013, 13},
                                        {10014, 14}, {10022, 22}, {10024, 24},    {10048, 10048},
                                        {10060, 10060}, {10054, 10054}, {0, 0}};
  for (auto [code, expected] : folded) {
    set_socket_error(code);
    EXPECT_EQ(socket_errno(), expected) << code;
  }
  const std::pair<int, int> fromErrno[] = {{EADDRINUSE, WSAEADDRINUSE}, {ETIMEDOUT, WSAETIMEDOUT},
                                           {ECONNRESET, WSAECONNRESET}, {EPIPE, WSAECONNRESET},
                                           {EAGAIN, WSAEWOULDBLOCK},    {ECONNREFUSED, WSAECONNREFUSED}};
  for (auto [err, code] : fromErrno) EXPECT_EQ(socket_error_from_errno(err), code) << err;

  // After a failed transfer the C error number is set for would-block and
  // for aborted or reset connections only.
  const std::pair<int, int> mapped[] = {{WSAEWOULDBLOCK, 11}, {WSAEINPROGRESS, 11},
                                        {WSAECONNABORTED, 10054}, {WSAECONNRESET, 10054}, {WSAETIMEDOUT, 777}};
  for (auto [code, expectedErrno] : mapped) {
    errno = 777;
    set_socket_error(code);
    EXPECT_EQ(socket_map_result(-1), -1);
    EXPECT_EQ(errno, expectedErrno) << code;
  }
  errno = 777;
  set_socket_error(WSAECONNRESET);
  EXPECT_EQ(socket_map_result(5), 5);
  EXPECT_EQ(errno, 777);
}

TEST_F(Sockets, CreateHonoursKindAndReuseSwitch) {
  EXPECT_EQ(socket_create(nullptr), -1);
  struct Row {
    const char* kind;
    int type;
  };
  for (Row r : {Row{"udp", SOCK_DGRAM}, Row{"tcp", SOCK_STREAM}, Row{"anything", SOCK_STREAM}}) {
    int s = socket_create(r.kind);
    ASSERT_GE(s, 0);
    int type = 0;
    socklen_t len = sizeof(type);
    getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, r.type) << r.kind;
    socket_close(s);
  }
  for (bool on : {false, true}) {
    bool previous = set_socket_reuse_address(on);
    int s = socket_create("tcp");
    set_socket_reuse_address(previous);
    int reuse = -1;
    socklen_t len = sizeof(reuse);
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse != 0, on);
    socket_close(s);
  }
}

TEST_F(Sockets, RecvAllReturnsWhatArrivedBeforeClose) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(socket_send_all(p.client, "abc", 3), 3);
  p.closeClient();
  char buf[10] = {};
  EXPECT_EQ(socket_recv_all(p.server, buf, 10), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(socket_recv_all(p.server, buf, 10), 0);
  EXPECT_EQ(socket_recv_all(p.server, nullptr, 10), -1);
  EXPECT_EQ(socket_recv(p.server, nullptr, 10), -1);
}

TEST_F(Sockets, SendAllEdgeCases) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(socket_send_all(p.client, "x", 0), 0);
  EXPECT_EQ(socket_send_all(p.client, nullptr, 4), -1);
  // Nothing was sent by the 0-byte call.
  EXPECT_FALSE(socket_wait_readable(p.server, 0));
}

TEST_F(Sockets, SendToClosedPeerFailsWithoutSignal) {
  // No sockets_init here: the sends themselves must not raise SIGPIPE.
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  p.closeServer();
  std::vector<char> block(64 * 1024, 'z');
  long rc = 0;
  for (int i = 0; i < 100 && rc != -1; ++i) rc = socket_send_all(p.client, block.data(), block.size());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(socket_errno(), WSAECONNRESET);
}

TEST_F(Sockets, WaitsTimeOutWithSocketError) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  set_socket_error(0);
  EXPECT_FALSE(socket_wait_readable(p.server, 0));
  EXPECT_EQ(socket_errno(), WSAETIMEDOUT);
  set_socket_error(0);
  EXPECT_FALSE(socket_wait_readable(p.server, -1));
  EXPECT_EQ(socket_errno(), WSAETIMEDOUT);
  EXPECT_TRUE(socket_wait_writable(p.server, 0));
  socket_send_all(p.client, "q", 1);
  EXPECT_TRUE(socket_wait_readable(p.server, 5));
  // A closed descriptor is a failure, not a time-out.
  int s = socket_create("tcp");
  socket_close(s);
  set_socket_error(0);
  EXPECT_FALSE(socket_wait_readable(s, 0));
  EXPECT_NE(socket_errno(), WSAETIMEDOUT);
}

TEST_F(Sockets, ShutdownWakesAThreadWaitingOnTheListener) {
  sockaddr_in any = make_socket_address(htonl(INADDR_LOOPBACK), 0);
  int listener = socket_listen(any, 4);
  ASSERT_GE(listener, 0);
  bool woke = false;
  std::thread waiter([&] { woke = socket_wait_readable(listener, 3600); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(socket_shutdown(listener), 0);
  waiter.join();
  EXPECT_TRUE(woke);
  socket_close(listener);
}

TEST_F(Sockets, SelectReducesSetsToReadySockets) {
  LoopbackPair a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  socket_send_all(b.client, "r", 1);
  SocketSet readSet;
  readSet.add(a.server);
  readSet.add(b.server);
  EXPECT_EQ(socket_select(&readSet, nullptr, nullptr, 5000), 1);
  EXPECT_FALSE(readSet.contains(a.server));
  EXPECT_TRUE(readSet.contains(b.server));

  SocketSet idle;
  idle.add(a.server);
  EXPECT_EQ(socket_select(&idle, nullptr, nullptr, 0), 0);
  EXPECT_EQ(socket_errno(), WSAETIMEDOUT);

  SocketSet both, writable;
  both.add(a.server);
  writable.add(a.server);
  EXPECT_EQ(socket_select(&both, &writable, nullptr, 0), 1);
  EXPECT_TRUE(writable.contains(a.server));
}

TEST_F(Sockets, AddressesOfConnectedAndUnconnectedSockets) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(socket_peer_address_text(p.server), "127.0.0.1");
  EXPECT_EQ(socket_local_address_text(p.server), "127.0.0.1");
  sockaddr_in a{};
  ASSERT_EQ(socket_peer_name(p.client, &a, nullptr), 0);
  EXPECT_EQ(ntohs(a.sin_port), p.port);
  EXPECT_EQ(socket_peer_name(p.client, nullptr, nullptr), -1);

  int loose = socket_create("tcp");
  std::string text = "unchanged";
  EXPECT_FALSE(socket_peer_address(loose, text));
  EXPECT_EQ(socket_peer_address_text(loose), "127.0.0.1");
  EXPECT_EQ(socket_peer_name(loose, &a, nullptr), -1);
  socket_close(loose);
  EXPECT_FALSE(socket_local_address(-1, text));
  EXPECT_EQ(socket_local_address_text(-1), "127.0.0.1");

  uint32_t host = socket_local_host_address();
  EXPECT_NE(host, 0u);
  uint32_t parsed = 0;
  EXPECT_TRUE(parse_dotted_address("10.1.2.3", parsed));
  EXPECT_EQ(dotted_address(parsed), "10.1.2.3");
  EXPECT_FALSE(parse_dotted_address("10.1.2", parsed));
  EXPECT_FALSE(parse_dotted_address("10.1.2.3x", parsed));
}

TEST_F(Sockets, ListenOnAHeldPortFailsWithAddressInUse) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  set_socket_error(0);
  EXPECT_EQ(socket_listen(make_socket_address(htonl(INADDR_LOOPBACK), p.port), 4), -1);
  EXPECT_EQ(socket_errno(), WSAEADDRINUSE);
}

// In a network namespace of its own with a local port range of eight ports,
// connections that the listening side closed first hold every port in
// TIME_WAIT: the kernel's choice of a port fails, binding by number still
// finds one, and a client reaches the listener there.
int ListenWhileClosedConnectionsHoldThePortRange() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) return 10;
  lo.ifr_flags |= IFF_UP;
  if (ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) return 11;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w")) {
    std::fputs("40000 40007", f);
    if (std::fclose(f) != 0) return 12;
  } else {
    return 12;
  }
  const sockaddr_in loopback = make_socket_address(htonl(INADDR_LOOPBACK), 0);
  auto reusable = [] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    return s;
  };
  auto connectTo = [&](int listener, uint16_t from) {
    sockaddr_in there{};
    socklen_t n = sizeof(there);
    getsockname(listener, reinterpret_cast<sockaddr*>(&there), &n);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in here = make_socket_address(htonl(INADDR_LOOPBACK), from);  // outside the range
    if (bind(c, reinterpret_cast<sockaddr*>(&here), sizeof(here)) != 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&there), sizeof(there)) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  };
  int held = 0;
  for (;; ++held) {
    int l = reusable();
    if (bind(l, reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback)) != 0) {
      ::close(l);
      if (errno != EADDRINUSE) return 13;
      break;
    }
    if (held > 64 || listen(l, 1) != 0) return 14;
    int c = connectTo(l, static_cast<uint16_t>(50000 + held));
    int a = c < 0 ? -1 : accept(l, nullptr, nullptr);
    if (a < 0) return 15;
    ::close(l);
    ::close(a);  // the listening side closes first and keeps the port in TIME_WAIT
    char byte;
    if (recv(c, &byte, 1, 0) != 0) return 16;
    ::close(c);
  }
  if (held != 8) return 17;
  int l = reusable();
  sockaddr_in bound{};
  socklen_t size = sizeof(bound);
  if (socket_bind_any_port(l, loopback) != 0 || listen(l, 1) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&bound), &size) != 0)
    return 18;
  if (ntohs(bound.sin_port) < 40000 || ntohs(bound.sin_port) > 40007) return 21;
  int c = connectTo(l, 51000);
  int a = c < 0 ? -1 : accept(l, nullptr, nullptr);
  if (a < 0 || send(c, "x", 1, 0) != 1) return 19;
  char byte = 0;
  return recv(a, &byte, 1, 0) == 1 && byte == 'x' ? 0 : 20;
}

TEST_F(Sockets, ListenersFindAPortWhileClosedConnectionsHoldTheRangeInTimeWait) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(ListenWhileClosedConnectionsHoldThePortRange());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "a network namespace of its own needs root";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

TEST_F(Sockets, ExactTransfersSurvivePartialReadsAndWrites) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  p.smallBuffers();
  std::vector<uint8_t> data(256 << 10);
  std::iota(data.begin(), data.end(), 0);
  std::vector<uint8_t> got(data.size());
  std::thread reader([&] {
    // Small, uneven reads.
    size_t at = 0;
    while (at < got.size()) {
      long n = socket_recv(p.server, got.data() + at, std::min<size_t>(777, got.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  size_t sent = 0;
  EXPECT_EQ(socket_send_exact(p.client, data.data(), data.size(), 30, sent), IoStatus::Complete);
  EXPECT_EQ(sent, data.size());
  reader.join();
  EXPECT_EQ(got, data);

  // The other way: a writer that trickles the bytes one at a time.
  std::thread writer([&] {
    for (size_t i = 0; i < 64; ++i) {
      socket_send_all(p.server, &data[i], 1);
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<uint8_t> small(64);
  size_t done = 0;
  EXPECT_EQ(socket_recv_exact(p.client, small.data(), small.size(), 30, done), IoStatus::Complete);
  writer.join();
  EXPECT_EQ(done, 64u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
}

TEST_F(Sockets, ExactTransfersTimeOutAndSeeClose) {
  LoopbackPair p;
  ASSERT_TRUE(p.ok());
  p.smallBuffers();
  int tiny = 4096;
  setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny));
  // A peer that never reads: the send stops at the time-out with part sent.
  std::vector<uint8_t> big(1 << 20, 1);
  size_t sent = 0;
  EXPECT_EQ(socket_send_exact(p.client, big.data(), big.size(), 1, sent), IoStatus::TimedOut);
  EXPECT_LT(sent, big.size());
  EXPECT_EQ(socket_errno(), WSAETIMEDOUT);

  // A peer that stalls half-way through what it owes.
  LoopbackPair q;
  ASSERT_TRUE(q.ok());
  socket_send_all(q.client, "12345", 5);
  uint8_t buf[10];
  size_t done = 0;
  EXPECT_EQ(socket_recv_exact(q.server, buf, sizeof(buf), 1, done), IoStatus::TimedOut);
  EXPECT_EQ(done, 5u);
  q.closeClient();
  EXPECT_EQ(socket_recv_exact(q.server, buf, sizeof(buf), 1, done), IoStatus::Closed);
}

}  // namespace
}  // namespace nvavsd
