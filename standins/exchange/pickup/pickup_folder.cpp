#include "standins/exchange/pickup/pickup_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/paths.h"
#include "platform/registry/registry.h"

namespace velmoran::pickup {

namespace fs = std::filesystem;

std::string FindPickupFolder() {
  plat::reg::Key key;
  std::string path;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kExchangePickupKey, key) == ERROR_SUCCESS &&
      key.GetString(kPickupPathValue, path) == ERROR_SUCCESS && !path.empty()) {
    return plat::MapPath(path).string();
  }
  path = (plat::MachineRoot() / kDefaultPickupFolder).string();
  if (plat::reg::Key::Create(plat::reg::Hive::LocalMachine, kExchangePickupKey, key) == ERROR_SUCCESS) {
    key.SetString(kPickupPathValue, path);
  }
  return path;
}

bool CheckPickupFolder(const std::string& dir, std::string& error) {
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot make the pickup folder '" + dir + "': " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the pickup folder '" + dir + "' is not a folder";
    return false;
  }
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    error = "the pickup folder '" + dir + "' may be written by other accounts";
    return false;
  }
  return true;
}

}  // namespace velmoran::pickup
