#pragma once
// The product directories of a set-up: the quarantine and log directories
// made, the installation, quarantine and log directories given fixed access
// lists, the quarantine directory shared in central management mode, and
// the service account's entries taken out again at removal.
//
// - Paths are Windows paths as the set-up reads them ("C:\Prog\..."),
//   mapped below the machine root; a directory's access list is the security
//   sandbox's record of its mapped path (a directory without one keeps what
//   it inherits).
// - The cluster probe answers the last error of opening the cluster
//   (ERROR_SUCCESS on a node; 1060 or 1753 when the computer is none): the
//   machine's cluster API (standins/cluster) unless a test gives another.
// One object per plug-in instance; the account, the reporter and the probe
// are borrowed or copied; the engine calls one export at a time.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "setup/accounts/reporter.h"
#include "setup/accounts/service_account.h"

namespace velmoran::setup {

constexpr LONG EPT_S_NOT_REGISTERED = 1753;
constexpr size_t kMaxDirectoryPathChars = 260;
constexpr DWORD SHARE_TYPE_DISKTREE = 0;
constexpr DWORD SHARE_ACCESS_READ = 1;

// The roots and share settings the tables and the share use.
struct DirectorySettings {
  std::string targetDir;
  std::string quarantineDir;
  std::string logDir;
  std::string shareName;
  std::string shareDescription;
};

// The trustees of a table row, in column order.
enum Trustee : size_t { kSystem = 0, kAdministrators, kPowerUsers, kUsers, kServiceAccount, kTrustees };

struct DirectoryRow {
  std::string root;
  std::string relative;
  int shared = 0;  // 1: the account's entries stay at removal
  DWORD masks[kTrustees] = {};
};

// The single-server table (installation, quarantine, log) and the cluster
// node's (installation, log).
std::vector<DirectoryRow> SingleServerTable(const DirectorySettings& settings);
std::vector<DirectoryRow> ClusterTable(const DirectorySettings& settings);

using ClusterProbe = std::function<LONG()>;
// Opens (and closes) the local cluster: its error.
LONG OpenLocalCluster();
// Opens (and closes) the cluster of that name (null or empty: the local
// one): its error; traces the answer.
LONG OpenClusterError(const char* name);
// Whether that error still means a cluster node: every error but 1060 (no
// cluster service) and 1753 (no endpoint).
bool IsClusterNode(LONG openError);

class ProductDirectories {
 public:
  ProductDirectories(ServiceAccount& account, IAccountReporter& reporter, ClusterProbe probe = OpenLocalCluster);

  bool IsCluster();
  // 0, 1 from CreateDirectoryIfMissing, or the access list's error.
  int CreateProductDirectories(const DirectorySettings& settings);
  int CreateDirectoryIfMissing(const std::string& path);
  LONG SetAdminsOnlyFolderRights(const std::string& path);
  bool set_directories_security(const std::vector<DirectoryRow>& table);
  // Pairs of (use, mask) for the trustees in column order.
  LONG set_directory_security(const std::string& path, const bool use[kTrustees], const DWORD masks[kTrustees]);
  LONG CreateQuarantineShare(const DirectorySettings& settings);
  bool reset_directories_security(const std::string& account, const std::vector<DirectoryRow>& table);

 private:
  ServiceAccount& m_account;
  IAccountReporter& m_reporter;
  ClusterProbe m_probe;
};

}  // namespace velmoran::setup
