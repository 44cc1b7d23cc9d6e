#include "platform/open_below.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace plat {

namespace test {
bool g_openBelowWithoutOpenat2 = false;
}  // namespace test

namespace {

// Opens `relative` below the folder `dir` in one call that resolves no
// symlink and never leaves the folder; -1 with ENOSYS where the kernel lacks
// openat2.
int OpenBeneath(int dir, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof(how));
  while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return static_cast<int>(fd);
}

// The same one component at a time, following no symlink at any step.
int OpenStepwise(int dir, const std::vector<std::string>& parts, int flags) {
  int at = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; at >= 0 && i + 1 < parts.size(); ++i) {
    int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
  }
  if (at < 0) return -1;
  int fd = openat(at, parts.back().c_str(), flags | O_NOFOLLOW);
  const int error = errno;
  ::close(at);
  errno = error;
  return fd;
}

}  // namespace

int OpenBelow(const std::string& folder, const std::string& path, int flags) {
  std::string prefix = folder;
  if (prefix != "/") prefix += '/';
  if (folder.empty() || folder[0] != '/' || path.size() <= prefix.size() ||
      path.compare(0, prefix.size(), prefix) != 0) {
    errno = EXDEV;
    return -1;
  }
  // The rest must be plain names: no empty, "." or ".." part.
  const std::string relative = path.substr(prefix.size());
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  int fd = test::g_openBelowWithoutOpenat2 ? -1 : OpenBeneath(dir, relative, flags);
  if (test::g_openBelowWithoutOpenat2 || (fd < 0 && errno == ENOSYS)) fd = OpenStepwise(dir, parts, flags);
  const int error = errno;
  ::close(dir);
  errno = error;
  return fd;
}

}  // namespace plat
