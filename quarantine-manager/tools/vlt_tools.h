#pragma once
// VltTools: the quarantine manager's small service helpers. The server's
// identity (computer or cluster name) under which its items are stored,
// whether the quarantine directory is shared and the path under which the
// store is reached, and a count of the files in a directory. No state; the
// quarantine directory comes from the settings (g_settings) as a copy.
#include <cstdint>
#include <string>

namespace vlt {

// Registry names the helpers read (below HKEY_LOCAL_MACHINE).
constexpr const char* kClusterKey = "Cluster";
constexpr const char* kClusterNameValue = "ClusterName";
constexpr const char* kShareNameValue = "ShareName";
constexpr size_t kMaxHostNameChars = 1024;
constexpr size_t kMaxShareNameChars = 259;
// The longest identity a row stores as its ServerAddress (UTF-16 units).
constexpr size_t kMaxHostIdentityChars = 15;

class VltTools {
 public:
  // The computer name; empty when it cannot be read.
  static std::string GetHostName();
  // True, with the name, when the machine is a cluster node.
  static bool IsCluster(std::string& clusterName);
  // The cluster name on a cluster node, else the computer name.
  static std::string GetHostIdentity();
  // GetHostIdentity cut to kMaxHostIdentityChars: the name this server's
  // rows are stored under and selected by (the same text for both).
  static std::string GetStoredHostIdentity();
  // A quarantine directory of the form \\host\share, or a share name in
  // the service's Parameters key.
  static bool IsQuarantineDirectoryShared();
  // The directory under which the store lives, with a separator at its end
  // ("\", or "/" for a directory that starts with "/"): \\host\share\ when
  // the directory is a UNC path or a share name is configured.
  static std::string GetPathToQuarantineDirectory();
  // Files below a directory (names starting with "." left out) whose text
  // after the last "." equals `extension` ("*": every file); with
  // `recursive` also those of its sub-directories (symbolic links are not
  // followed). 0 when the directory cannot be read.
  static uint32_t CountFiles(const std::string& directory, const std::string& extension, bool recursive);
};

}  // namespace vlt
