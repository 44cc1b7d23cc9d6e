#include "tests/support/foreign_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace velmoran::test {

namespace {

constexpr int kMaxCallers = 64;
constexpr int kRequestWaitMs = 10000;
constexpr size_t kMaxAnswerBytes = 64 * 1024;

bool Address(const std::filesystem::path& socket, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
  return true;
}

// A loopback TCP socket bound to `port`, or -1.
int BoundTcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// The listener's child: serves until `control` hangs up, then writes what it
// saw to `result`. With `fd` -1 it makes its TCP socket once it switched.
[[noreturn]] void Listen(int fd, uint16_t port, const std::string& greeting, uid_t uid, int control, int result) {
  long seen[2] = {0, 0};  // connections, bytes
  if (!SwitchAccount(uid) || (fd < 0 && (fd = BoundTcp(port)) < 0) || listen(fd, kMaxCallers) != 0) _exit(1);
  // Listening: the constructor returns only now, so no caller meets a socket
  // that is bound but refuses connections.
  const char listening = 1;
  if (write(result, &listening, 1) != 1) _exit(1);
  pollfd fds[kMaxCallers + 2] = {{control, POLLIN, 0}, {fd, POLLIN, 0}};
  int count = 2;
  // Once `control` hangs up, what is still pending is taken in before the end.
  for (bool ending = false;;) {
    const int ready = poll(fds, count, ending ? 0 : -1);
    if (ready < 0) continue;
    if (ending && ready == 0) break;
    if (fds[0].revents != 0) {
      ending = true;
      fds[0].fd = -1;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      int caller = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (caller >= 0 && count < kMaxCallers + 2) {
        if (!greeting.empty()) (void)send(caller, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        fds[count++] = {caller, POLLIN, 0};
        ++seen[0];
      } else if (caller >= 0) {
        close(caller);
      }
    }
    for (int i = 2; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) seen[1] += n;
      if (n <= 0) fds[i].fd = -1;  // the caller is done; poll passes over it (the child ends soon)
    }
  }
  ssize_t written = write(result, seen, sizeof seen);
  _exit(written == static_cast<ssize_t>(sizeof seen) ? 0 : 1);
}

}  // namespace

ForeignListener::ForeignListener(const std::filesystem::path& socket, uid_t uid) {
  sockaddr_un addr;
  if (!Address(socket, addr)) return;
  unlink(socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && chmod(socket.c_str(), 0666) == 0)
    Start(fd, 0, {}, uid);
  if (fd >= 0) close(fd);
}

ForeignListener::ForeignListener(uint16_t port, const std::string& greeting, uid_t uid) {
  Start(-1, port, greeting, uid);
}

void ForeignListener::Start(int fd, uint16_t port, const std::string& greeting, uid_t uid) {
  int control[2], result[2];
  if (pipe2(control, O_CLOEXEC) != 0) return;
  if (pipe2(result, O_CLOEXEC) != 0) {
    close(control[0]);
    close(control[1]);
    return;
  }
  m_child = fork();
  if (m_child == 0) {
    close(control[1]);
    close(result[0]);
    Listen(fd, port, greeting, uid, control[0], result[1]);
  }
  close(control[0]);
  close(result[1]);
  m_control = control[1];
  m_result = result[0];
  char listening = 0;
  if (m_child > 0 && read(m_result, &listening, 1) != 1) {
    waitpid(m_child, nullptr, 0);
    m_child = -1;
  }
}

ForeignListener::~ForeignListener() { Stop(); }

ForeignListener::Seen ForeignListener::Stop() {
  Seen seen;
  if (m_control >= 0) close(m_control);
  m_control = -1;
  if (m_child > 0) {
    long got[2];
    if (read(m_result, got, sizeof got) == static_cast<ssize_t>(sizeof got)) seen = {got[0], got[1]};
    waitpid(m_child, nullptr, 0);
    m_child = -1;
  }
  if (m_result >= 0) close(m_result);
  m_result = -1;
  return seen;
}

std::string ForeignRequest(const std::filesystem::path& socket, const std::string& request, uid_t uid) {
  sockaddr_un addr;
  int answer[2];
  if (!Address(socket, addr) || pipe2(answer, O_CLOEXEC) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!SwitchAccount(uid) || fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    // A server that answers before it reads (a refusal) may have closed
    // already: what it wrote is still read.
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    size_t total = 0;
    pollfd p{fd, POLLIN, 0};
    while (total < kMaxAnswerBytes && poll(&p, 1, kRequestWaitMs) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0 || write(answer[1], buf, static_cast<size_t>(n)) != n) break;
      total += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(answer[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; child > 0 && (n = read(answer[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(answer[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return out;
}

}  // namespace velmoran::test
