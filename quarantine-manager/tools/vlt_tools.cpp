#include "quarantine-manager/tools/vlt_tools.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "foundation/text/files.h"
#include "foundation/trace/trace.h"
#include "lib/quarantine/common/service_keys.h"
#include "platform/paths.h"
#include "platform/registry/registry.h"
#include "platform/text.h"
#include "quarantine-manager/settings/settings.h"

namespace vlt {

namespace {

// A registry text of at most `maxChars` characters; false when missing,
// unreadable or longer.
bool ReadBoundedString(const char* keyPath, const char* value, size_t maxChars, std::string& out) {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, keyPath, key) != ERROR_SUCCESS) return false;
  std::string text;
  if (key.GetString(value, text) != ERROR_SUCCESS || plat::Utf8ToUtf16(text).size() > maxChars) return false;
  out = std::move(text);
  return true;
}

bool IsUnc(const std::string& dir) { return dir.size() > 2 && dir[0] == '\\' && dir[1] == '\\'; }

std::string ConfiguredDirectory() { return g_settings != nullptr ? g_settings->getQuarantineStoragePath() : std::string(); }

}  // namespace

std::string VltTools::GetHostName() {
  char name[kMaxHostNameChars + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    NVTRACE("", TRACE_ERROR, 1, "Couldn't get computer name. Error = %d.\n", errno);
    return std::string();
  }
  NVTRACE("", TRACE_INFO, 3, "Host name: '%s'.\n", name);
  return name;
}

bool VltTools::IsCluster(std::string& clusterName) {
  plat::reg::Key key;
  if (plat::reg::Key::Open(plat::reg::Hive::LocalMachine, kClusterKey, key) != ERROR_SUCCESS) {
    NVTRACE("", TRACE_INFO, 3, "Cluster req key is not defined.\n");
    return false;
  }
  if (!ReadBoundedString(kClusterKey, kClusterNameValue, kMaxHostNameChars, clusterName)) {
    NVTRACE("", TRACE_INFO, 3, "Cluster name reg value is not defined.\n");
    return false;
  }
  NVTRACE("", TRACE_INFO, 3, "Cluster name: '%s'.\n", clusterName.c_str());
  return true;
}

std::string VltTools::GetHostIdentity() {
  std::string cluster;
  return IsCluster(cluster) ? cluster : GetHostName();
}

std::string VltTools::GetStoredHostIdentity() {
  const std::u16string identity = plat::Utf8ToUtf16(GetHostIdentity());
  return plat::Utf16ToUtf8(identity.substr(0, kMaxHostIdentityChars));
}

bool VltTools::IsQuarantineDirectoryShared() {
  if (IsUnc(ConfiguredDirectory())) return true;
  std::string share;
  return ReadBoundedString(kVltParametersKey, kShareNameValue, kMaxShareNameChars, share);
}

std::string VltTools::GetPathToQuarantineDirectory() {
  std::string dir = ConfiguredDirectory();
  if (!dir.empty()) dir += dir[0] == '/' ? '/' : '\\';
  if (IsUnc(dir)) return dir;
  std::string share;
  if (!ReadBoundedString(kVltParametersKey, kShareNameValue, kMaxShareNameChars, share)) return dir;
  return "\\\\" + GetHostName() + "\\" + share + "\\";
}

uint32_t VltTools::CountFiles(const std::string& directory, const std::string& extension, bool recursive) {
  uint32_t count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(plat::MapPath(directory), ec);
  if (!ec) {
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code sec;
      if (std::filesystem::is_directory(entry.status(sec))) {
        // A linked directory is neither counted nor entered (it may loop).
        if (recursive && !entry.is_symlink(sec)) count += CountFiles(entry.path().string(), extension, recursive);
        continue;
      }
      const char* ext = NvGetFileExtension(name.c_str());
      if (extension == "*" || (ext != nullptr && extension == ext)) ++count;
    }
  }
  NVTRACE("", TRACE_INFO, 3, "Count of files: %d.\n", static_cast<int>(count));
  return count;
}

}  // namespace vlt
