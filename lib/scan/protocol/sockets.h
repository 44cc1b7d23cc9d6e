#pragma once
// The scan server's socket layer: thin free functions over POSIX IPv4 TCP
// sockets. Every socket of the server (listener, control and data
// connections) goes through it.
//
// Errors are kept per thread as socket error numbers in the numbering the
// server reports and compares (10060 time-out, 10048 address in use, ...);
// socket_errno() reads the last one. Sends never raise SIGPIPE. Waits use
// poll, so descriptors above FD_SETSIZE work.
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nvavsd {

// Socket error numbers.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

constexpr int INVALID_SOCKET_FD = -1;

// The socket error number for a system errno value.
int socket_error_from_errno(int err);
// Sets the calling thread's last socket error.
void set_socket_error(int code);

// Prepares the process for socket use (sends never raise SIGPIPE); 0, or -1.
int sockets_init();
// The calling thread's last socket error, 10000, 10004, 10009, 10013, 10014,
// 10022 and 10024 given as 0, 4, 9, 13, 14, 22 and 24.
int socket_errno();
// The calling thread's last socket error in the server's numbering (10013,
// not 13): what the error texts and the error constants above expect.
int socket_last_error();

// The process-wide reuse-address switch: while it is on, every socket created
// gets SO_REUSEADDR. Returns the previous value.
bool set_socket_reuse_address(bool on);

// "udp" makes a datagram socket, any other kind a stream socket (IPv4); a
// null kind gives -1. The socket is blocking and closed on exec.
int socket_create(const char* kind);
// Stream socket bound to the address and listening with the backlog, or -1
// (the socket is closed on a bind or listen failure; 10048 when the address
// is in use).
int socket_listen(const sockaddr_in& address, int backlog);
// Binds `sock` (with SO_REUSEADDR set) to `address` and any free port of the
// kernel's local port range; 0, or -1 with the socket error set. Ports are
// tried by number, which SO_REUSEADDR allows where only closed connections in
// TIME_WAIT hold them; the kernel's own choice (port 0) passes over every such
// port and, at a few hundred listeners a second, runs out of ports.
int socket_bind_any_port(int sock, sockaddr_in address);
// The accepted socket (blocking), or -1.
int socket_accept(int listenSock);
int socket_close(int sock);
// Shuts a socket down in both directions. This also wakes a thread that
// waits for the socket in another thread, which closing alone does not.
int socket_shutdown(int sock);

// A set of sockets for socket_select.
struct SocketSet {
  std::vector<int> fds;
  void add(int sock) { fds.push_back(sock); }
  bool contains(int sock) const;
  void clear() { fds.clear(); }
};
// Waits until a socket of the read set is readable (data, end of stream or
// a pending connection), of the write set writable, or of the error set
// failed; timeoutMs < 0 waits without limit. Each set is reduced to its ready
// sockets. The number of ready sockets, 0 on time-out (error 10060), -1 on
// failure (10038 for a socket that is not open).
int socket_select(SocketSet* readSet, SocketSet* writeSet, SocketSet* errorSet, int timeoutMs);

// One receive: the byte count, 0 at the end of the stream, -1 on failure or
// with no buffer.
long socket_recv(int sock, void* buffer, size_t size);
// One receive that never waits: the byte count, 0 at the end of the stream,
// -1 on failure or with no buffer; -1 with socket error 10035 when nothing
// has arrived yet.
long socket_recv_nowait(int sock, void* buffer, size_t size);
// Receives until size bytes arrived, a receive gives 0, or one fails: the
// number of bytes received (0 when nothing arrived); -1 with no buffer.
long socket_recv_all(int sock, void* buffer, size_t size);
// Sends until every byte is sent: size, or -1 when a send fails or there is
// no data. 0 bytes send nothing and give 0.
long socket_send_all(int sock, const void* data, size_t size);

// Outcome of a transfer with a time-out.
enum class IoStatus { Complete, Closed, TimedOut, Failed };
// The transfers below take what the socket has (or takes) at once and wait
// only when it has nothing (or takes nothing) more. Receives exactly size
// bytes, waiting at most timeoutSeconds for each part to arrive; done counts
// the bytes that arrived.
IoStatus socket_recv_exact(int sock, void* buffer, size_t size, int timeoutSeconds, size_t& done);
// The same with one deadline for all of it.
IoStatus socket_recv_exact_until(int sock, void* buffer, size_t size, std::chrono::steady_clock::time_point deadline,
                                 size_t& done);
// Receives at least `minimum` bytes by the deadline, taking up to `capacity`
// that have arrived already; done counts the bytes received.
IoStatus socket_recv_at_least_until(int sock, void* buffer, size_t minimum, size_t capacity,
                                    std::chrono::steady_clock::time_point deadline, size_t& done);
// Sends all bytes, waiting at most timeoutSeconds each time the socket is not
// writable; done counts the bytes sent.
IoStatus socket_send_exact(int sock, const void* data, size_t size, int timeoutSeconds, size_t& done);
// The same with one deadline for all of it.
IoStatus socket_send_exact_until(int sock, const void* data, size_t size,
                                 std::chrono::steady_clock::time_point deadline, size_t& done);

// True when the socket can be read (or written) within the time-out in
// seconds. A time-out leaves the socket error 10060; a time-out of 0 polls
// once; a negative one fails at once with 10060.
bool socket_wait_readable(int sock, int timeoutSeconds);
bool socket_wait_writable(int sock, int timeoutSeconds);
// The same until a deadline (past it: one look).
bool socket_wait_readable_until(int sock, std::chrono::steady_clock::time_point deadline);

// The bound (or peer) address, and with hostName also the host name of that
// address; 0, or -1. A peer lookup with no address record gives -1.
int socket_local_name(int sock, sockaddr_in* address, std::string* hostName);
int socket_peer_name(int sock, sockaddr_in* address, std::string* hostName);

// Dotted address texts. These report whether the address could be read;
// admission and local-mode decisions use them, so that a socket whose
// address cannot be read is never taken for the local machine.
bool socket_local_address(int sock, std::string& text);
bool socket_peer_address(int sock, std::string& text);
// The same with "127.0.0.1" when the address cannot be read (for display).
std::string socket_local_address_text(int sock);
std::string socket_peer_address_text(int sock);

// The account that owns the other end of a TCP connection when that end is
// on this machine (asked of the kernel's socket diagnostics); false when it
// is not, or the connection's addresses cannot be read.
bool socket_peer_account(int sock, uid_t& uid);

// The IPv4 address (network byte order) of the local host name, or
// 127.0.0.1 when the name does not resolve. The name is read once.
uint32_t socket_local_host_address();

// After a failed receive or send (-1): 10035 and 10036 set errno to 11, 10053
// and 10054 set it to 10054. Returns the result unchanged.
long socket_map_result(long result);

// Helpers for address records.
sockaddr_in make_socket_address(uint32_t addressNetworkOrder, uint16_t port);
// Strict dotted-quad parse into network byte order.
bool parse_dotted_address(const std::string& text, uint32_t& addressNetworkOrder);
std::string dotted_address(uint32_t addressNetworkOrder);

}  // namespace nvavsd
