#include "quarantine-client/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/paths.h"

namespace {

bool HasSeparator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

// Whether `path` names a regular file, not a link, of this process's
// account in `base` (a resolved folder) or a folder below it; `found` is
// the path with its folder resolved.
bool OwnFileInside(const std::string& path, const std::string& base, std::string& found) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  char real[PATH_MAX];
  if (realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), real) == nullptr) return false;
  const std::string dir = real;
  const bool inside = dir == base || (dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 &&
                                      (base.back() == '/' || dir[base.size()] == '/'));
  if (!inside) return false;
  const std::string candidate = JoinPath(dir, name);
  const int fd = open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool own = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
  close(fd);
  if (own) found = candidate;
  return own;
}

}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

int GetPathType(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  if (S_ISDIR(st.st_mode)) return 2;
  return -1;
}

std::string ComposeWorkingDirectory(const std::string& configured, const std::string& serviceDir) {
  std::string path;
  if (configured.size() >= 2 && configured[0] == '.' && (configured[1] == '\\' || configured[1] == '/')) {
    // Relative to the service directory; without one it would name the root.
    if (!serviceDir.empty()) path = serviceDir + configured.substr(2);
  } else {
    path = configured;
  }
  if (path.empty() && !serviceDir.empty()) path = serviceDir + "temp";
  return path;
}

bool FindAttachmentBodyFile(const std::string& storagePath, const std::string& workingDir, std::string& found) {
  char real[PATH_MAX];
  if (storagePath.empty() || realpath(workingDir.c_str(), real) == nullptr) return false;
  const std::string base = real;
  if (OwnFileInside(storagePath, base, found)) return true;
  if (!HasSeparator(storagePath)) return false;
  const std::string name(plat::BaseName(storagePath));
  return OwnFileInside(JoinPath(base, name), base, found);
}
