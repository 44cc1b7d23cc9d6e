#include "quarantine-client/paths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace {

constexpr size_t kMaxImagePathBytes = 320;

bool HasSeparator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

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

std::string GetServiceInstallDir() {
  static std::mutex mutex;
  static std::string cachedRoot, cachedDir;
  const std::string root = plat::MachineRoot().string();
  std::lock_guard<std::mutex> lock(mutex);
  if (cachedRoot == root && !cachedDir.empty()) return cachedDir;
  std::string image;
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine,
                           std::string("SYSTEM\\CurrentControlSet\\Services\\") + kProtectionServiceName,
                           key) != ERROR_SUCCESS ||
      key.GetString("ImagePath", image) != ERROR_SUCCESS || image.size() > kMaxImagePathBytes)
    image.clear();
  if (!image.empty() && image[0] == '"') image.erase(0, 1);
  size_t cut = image.rfind('\\');
  if (cut == std::string::npos) cut = image.rfind('/');
  cachedRoot = root;
  cachedDir = cut == std::string::npos ? std::string() : image.substr(0, cut + 1);
  return cachedDir;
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
  struct stat st;
  if (realpath(storagePath.c_str(), real) != nullptr) {
    const std::string resolved = real;
    if (resolved.size() > base.size() + 1 && resolved.compare(0, base.size(), base) == 0 &&
        resolved[base.size()] == '/' && stat(real, &st) == 0 && S_ISREG(st.st_mode)) {
      found = resolved;
      return true;
    }
  }
  if (!HasSeparator(storagePath)) return false;
  const std::string name(plat::BaseName(storagePath));
  if (name.empty() || name == "." || name == "..") return false;
  const std::string candidate = JoinPath(base, name);
  if (lstat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  found = candidate;
  return true;
}
