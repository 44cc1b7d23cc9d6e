#include "platform/local_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/paths.h"

namespace plat {

namespace {

// A folder (not a link) of a trusted account that nobody else may write to.
bool FolderConfined(const std::filesystem::path& dir) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && TrustedAccount(st.st_uid) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether a server answers a connect() at the socket's path.
bool Answers(const std::filesystem::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr;
  int dirFd = -1;
  bool answered = fd >= 0 && MakeUnixAddress(socket, addr, dirFd) &&
                  (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN);
  if (dirFd >= 0) close(dirFd);
  if (fd >= 0) close(fd);
  return answered;
}

}  // namespace

bool TrustedAccount(uid_t uid) { return uid == 0 || uid == geteuid(); }

bool PeerTrusted(int fd, uid_t* uid) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  if (uid != nullptr) *uid = peer.uid;
  return TrustedAccount(peer.uid);
}

int ListenLocal(const std::filesystem::path& socket, std::string& error) {
  const std::filesystem::path dir = socket.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot make " + dir.string() + ": " + std::strerror(errno);
    return -1;
  }
  if (!FolderConfined(dir)) {
    error = dir.string() + " is not a folder of root or this account closed to others for writing";
    return -1;
  }
  if (Answers(socket)) {
    error = "a server answers at " + socket.string() + " already";
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(socket.c_str());
  sockaddr_un addr;
  int dirFd = -1;
  bool bound =
      fd >= 0 && MakeUnixAddress(socket, addr, dirFd) && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (dirFd >= 0) close(dirFd);
  // Any account may connect; the peer check decides who is served.
  if (!bound || chmod(socket.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
    error = "cannot listen on " + socket.string() + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int LocalClientSocket(const std::filesystem::path& socket) {
  if (!FolderConfined(socket.parent_path())) {
    errno = EACCES;
    return -1;
  }
  return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace plat
