#include "lib/service/common/service_install.h"

#include <mutex>

#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace {

constexpr size_t kMaxImagePathBytes = 320;

}  // namespace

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
