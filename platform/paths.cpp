#include "platform/paths.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace plat {

std::filesystem::path MachineRoot() {
  const char* r = std::getenv("VELMORAN_ROOT");
  return (r != nullptr && *r != '\0') ? std::filesystem::path(r) : std::filesystem::path(kDefaultMachineRoot);
}

bool CreateMachineRoot() {
  const auto root = MachineRoot();
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) return true;
  std::filesystem::create_directories(root.parent_path(), ec);
  if (mkdir(root.c_str(), kMachineRootMode) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(root, ec);
}

std::filesystem::path RootDir(std::string_view rel, bool create) {
  auto p = MachineRoot() / std::filesystem::path(rel);
  if (create && CreateMachineRoot()) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
  }
  return p;
}

std::filesystem::path MapPath(std::string_view path) {
  std::string s(path);
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  std::filesystem::path base;
  std::string_view rest = s;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    base = MachineRoot() / std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0]))));
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    base = MachineRoot() / "unc";
    rest.remove_prefix(2);
  } else if (!rest.empty() && rest[0] == '/') {
    base = "/";
  }
  std::filesystem::path out = base;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view comp = rest.substr(pos, next - pos);
    if (!comp.empty() && comp != "." && comp != "..") out /= std::string(comp);
    pos = next + 1;
  }
  return out;
}

namespace {
std::filesystem::path MappedFolder(std::string_view name, bool create) {
  auto p = MapPath(name);
  if (create && CreateMachineRoot()) {
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
  }
  return p;
}
}  // namespace

std::filesystem::path WindowsDirectory(bool create) { return MappedFolder(kWindowsDirectoryName, create); }
std::filesystem::path CommonFilesDirectory(bool create) { return MappedFolder(kCommonFilesName, create); }

std::string_view BaseName(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string ExecutableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string();
  std::string dir = p.parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

bool MakeUnixAddress(const std::filesystem::path& path, sockaddr_un& addr, int& dirFd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirFd = -1;
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) {
    dirFd = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    p = "/proc/self/fd/" + std::to_string(dirFd) + "/" + path.filename().string();
    if (p.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  return true;
}

int CopyDescriptor(int in, int out, bool* writeFailed) {
  if (writeFailed) *writeFailed = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        if (writeFailed) *writeFailed = true;
        return errno;
      }
      off += w;
    }
  }
}

std::string ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
      i = close + 1;
    } else {
      out.append(text.substr(open, close - open));
      i = close;  // the closing '%' may open the next name
    }
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace plat
