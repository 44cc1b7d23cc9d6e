// Content transfer helpers: work-file names, the receive loop of the input
// data connection, and the checks of what a local-mode client names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "scan-server/protocol/sockets.h"
#include "scan-server/scan/file_helpers.h"
#include "scan-server/transactions/transaction.h"

namespace nvavsd {

std::string ObjectNameExtension(const std::string& objectName) {
  const char* ext = get_file_extension(objectName.c_str());
  if (ext == nullptr || *ext == '\0') return "tmp";
  return std::string(WorkFileExtension(ext));
}

std::string MakeWorkFileName(const std::string& directory, const std::string& objectName) {
  return UniqueWorkFileName(directory, "nvavs", ObjectNameExtension(objectName));
}

namespace {

// Bytes free for an unprivileged writer in the folder of an open file.
bool FreeSpaceOf(int fd, uint64_t& free) {
  struct statvfs s {};
  if (fstatvfs(fd, &s) != 0 || s.f_blocks == 0) return false;  // no size known
  free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return true;
}

// Free space is looked at again after this many bytes.
constexpr uint64_t kSpaceCheckEvery = 1u << 20;

}  // namespace

ReceiveStatus ReceiveStream(int sock, int fd, int timeoutSec, uint64_t maxSize, uint64_t freeSpaceLimit,
                            uint64_t& received, int& error) {
  received = 0;
  error = 0;
  static thread_local char buffer[kTransferBlock];
  uint64_t nextCheck = 0;
  for (;;) {
    if (!socket_wait_readable(sock, timeoutSec)) {
      error = socket_errno();
      return ReceiveStatus::TimedOut;
    }
    long r = socket_recv(sock, buffer, sizeof(buffer));
    if (r < 0) {
      error = socket_errno();
      return ReceiveStatus::ReadFailed;
    }
    if (r == 0) return ReceiveStatus::Complete;
    if (static_cast<uint64_t>(r) > maxSize - received) {
      return ReceiveStatus::TooLarge;
    }
    if (freeSpaceLimit && received + static_cast<uint64_t>(r) >= nextCheck) {
      uint64_t free = 0;
      if (FreeSpaceOf(fd, free) && free < freeSpaceLimit + kSpaceCheckEvery + static_cast<uint64_t>(r)) {
        return ReceiveStatus::NoSpace;
      }
      nextCheck = received + kSpaceCheckEvery;
    }
    const char* p = buffer;
    size_t left = static_cast<size_t>(r);
    while (left) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : ENOSPC;
        return ReceiveStatus::WriteFailed;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    received += static_cast<uint64_t>(r);
  }
}

int OpenSpoolFile(const std::string& path, const std::string& spoolDirectory, uid_t owner) {
  if (path.empty() || path[0] != '/' || spoolDirectory.empty()) return -1;
  char spoolReal[PATH_MAX];
  char pathReal[PATH_MAX];
  if (!realpath(spoolDirectory.c_str(), spoolReal) || !realpath(path.c_str(), pathReal)) return -1;
  // The name must already be canonical: no symlink anywhere, no "." or "..".
  if (path != pathReal) return -1;
  std::string prefix = spoolReal;
  if (prefix != "/") prefix += '/';
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    ::close(fd);
    return -1;
  }
  // Renamed or replaced between the check and the open: the name must still
  // lead to the same file.
  struct stat again {};
  if (lstat(path.c_str(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    ::close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool IsClientSectionName(const std::string& name) {
  std::string prefix = kSharedMemoryPrefix;
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.')) return false;
  }
  return name.size() <= scip::kMaxSharedMemoryName;
}

}  // namespace nvavsd
