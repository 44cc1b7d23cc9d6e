#include "standins/agent/daemon/server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/paths.h"
#include "standins/agent/agent_socket.h"

namespace nvma_daemon {

namespace {
// A client whose socket stays full this long loses its connection.
constexpr int kSendTimeoutSec = 2;

bool PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}
}  // namespace

AgentServer::~AgentServer() {
  Stop();
  std::list<std::pair<std::shared_ptr<Connection>, std::thread>> clients;
  {
    std::lock_guard<std::mutex> g(m_lock);
    clients.swap(m_clients);
  }
  for (auto& [c, t] : clients) {
    {
      std::lock_guard<std::mutex> g(c->writeLock);
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    if (t.joinable()) t.join();
  }
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    ::unlink(m_socketPath.c_str());
  }
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
  if (m_lockFd >= 0) ::close(m_lockFd);
}

bool AgentServer::Start(std::string& error) {
  auto runDir = plat::RootDir("run", true);
  auto stateDir = plat::RootDir("nvma", true);
  ::chmod(stateDir.c_str(), 0700);
  std::string lockPath = (runDir / "nvma.lock").string();
  m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m_lockFd < 0 || ::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    error = "another agent runs on this machine root";
    return false;
  }
  if (!m_store.Open((stateDir / "nvma.db").string(), error)) return false;
  m_broker = std::make_unique<Broker>(m_store, m_options.queueLimit);

  m_socketPath = nvma_wire::AgentSocketPath().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (m_socketPath.size() >= sizeof(addr.sun_path)) {
    error = "socket path too long: " + m_socketPath;
    return false;
  }
  std::memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
  // A socket left by an agent that died: the instance lock says nobody uses it.
  ::unlink(m_socketPath.c_str());
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(m_socketPath.c_str(), 0660) != 0 || ::listen(m_listenFd, 128) != 0) {
    error = std::string("cannot listen on ") + m_socketPath + ": " + std::strerror(errno);
    return false;
  }
  if (::pipe2(m_wake, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  return true;
}

void AgentServer::Stop() {
  if (m_wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake[1], &b, 1);
  }
}

void AgentServer::Run() {
  for (;;) {
    pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    {
      // Reap finished client threads.
      std::lock_guard<std::mutex> g(m_lock);
      for (auto it = m_clients.begin(); it != m_clients.end();) {
        if (it->first->finished && it->second.joinable()) {
          it->second.join();
          it = m_clients.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!PeerAllowed(fd)) {
      ::close(fd);
      continue;
    }
    timeval tv{kSendTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    auto c = std::make_shared<Connection>(fd);
    std::lock_guard<std::mutex> g(m_lock);
    if (m_clients.size() >= m_options.maxClients) {
      ::close(fd);
      continue;
    }
    m_clients.emplace_back(c, std::thread());
    m_clients.back().second = std::thread([this, c] { Serve(c); });
  }
  // No new clients from here on.
  ::close(m_listenFd);
  m_listenFd = -1;
  ::unlink(m_socketPath.c_str());
  m_broker->AnnounceEnd();
}

void AgentServer::Serve(std::shared_ptr<Connection> c) {
  nvma_wire::FrameSplitter splitter;
  std::vector<uint8_t> buf(64 * 1024), body;
  size_t counted = 0;  // this connection's share of m_pendingFrameBytes
  bool ok = true;
  while (ok) {
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    splitter.Feed(buf.data(), static_cast<size_t>(n));
    while (ok && splitter.Next(body)) {
      nvma_wire::Frame f;
      ok = nvma_wire::ParseFrameBody(body.data(), body.size(), f) && m_broker->OnFrame(c, f);
    }
    if (splitter.Bad()) ok = false;
    // What the splitter holds for frames still arriving counts against the
    // budget of all clients.
    const size_t now = splitter.Buffered() == 0 ? 0 : splitter.Held();
    if (now > counted) {
      size_t total = m_pendingFrameBytes.fetch_add(now - counted) + (now - counted);
      counted = now;
      if (total > m_options.maxPendingFrameBytes) ok = false;
    } else if (now < counted) {
      m_pendingFrameBytes.fetch_sub(counted - now);
      counted = now;
    }
    if (now == 0 && splitter.Held() > buf.size()) splitter = nvma_wire::FrameSplitter();  // give a big frame's memory back
  }
  m_pendingFrameBytes.fetch_sub(counted);
  ::shutdown(c->fd, SHUT_RDWR);
  m_broker->OnClosed(c);
  {
    std::lock_guard<std::mutex> g(c->writeLock);
    ::close(c->fd);
    c->fd = -1;
  }
  c->finished = true;
}

}  // namespace nvma_daemon
