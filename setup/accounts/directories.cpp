#include "setup/accounts/directories.h"

#include <strings.h>
#include <sys/stat.h>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/security/security.h"
#include "setup/accounts/access_lists.h"
#include "setup/accounts/directory_access.h"
#include "setup/common/helpers.h"
#include "setup/common/protocol.h"
#include "standins/cluster/clusapi.h"

namespace velmoran::setup {

namespace sec = plat::sec;

namespace {

#define DIR_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define DIR_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

constexpr DWORD kInstallMasks[kTrustees] = {GENERIC_ALL, GENERIC_ALL, GENERIC_READ | GENERIC_EXECUTE | 0x10000,
                                            GENERIC_READ | GENERIC_EXECUTE, 0xC0010063};
constexpr DWORD kDataMasks[kTrustees] = {GENERIC_ALL | 0x20, GENERIC_ALL | 0x20, 0, 0, 0xC0010063};

struct TrusteeName {
  const char* lookup;   // the account name the identifier is confirmed by
  const char* failure;  // the trace when it cannot be found
};
constexpr TrusteeName kTrusteeNames[kTrustees - 1] = {
    {"SYSTEM", "Search for [NT Authority\\SYSTEM] account failed."},
    {"Administrators", "Search for Administrative group failed."},
    {"Power Users", "Search for PowerUsers group failed."},
    {"Users", "Search for Users group failed."},
};

bool EndsWithSeparator(const std::string& s) { return !s.empty() && (s.back() == '\\' || s.back() == '/'); }

std::string RowPath(const DirectoryRow& row) {
  if (row.relative.empty()) return row.root;
  return EndsWithSeparator(row.root) ? row.root + row.relative : row.root + "\\" + row.relative;
}

// A file in a directory's place does not count.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(plat::MapPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets a protected list on an existing directory.
LONG SetDirectoryList(const std::string& path, const std::vector<sec::AccessEntry>& list) {
  if (!Exists(path)) return ERROR_FILE_NOT_FOUND;
  return sec::SetAccessList(sec::ObjectKind::File, DirectoryObject(path), list, true);
}

}  // namespace

std::vector<DirectoryRow> SingleServerTable(const DirectorySettings& s) {
  std::vector<DirectoryRow> t(3);
  t[0].root = s.targetDir;
  t[1].root = s.quarantineDir;
  t[2].root = s.logDir;
  for (size_t c = 0; c < kTrustees; ++c) {
    t[0].masks[c] = kInstallMasks[c];
    t[1].masks[c] = t[2].masks[c] = kDataMasks[c];
  }
  return t;
}

std::vector<DirectoryRow> ClusterTable(const DirectorySettings& s) {
  std::vector<DirectoryRow> t = SingleServerTable(s);
  t.erase(t.begin() + 1);
  return t;
}

LONG OpenClusterError(const char* name) {
  LONG error = ERROR_SUCCESS;
  HCLUSTER cluster = OpenCluster(name, &error);
  if (cluster != nullptr) CloseCluster(cluster);
  DIR_TRACE("OpenCluster(NULL) returned %d, hCluster=0x%08X -> bResult=%d\n", static_cast<int>(error),
            cluster != nullptr ? 1u : 0u, IsClusterNode(error) ? 1 : 0);
  return error;
}

LONG OpenLocalCluster() { return OpenClusterError(nullptr); }

bool IsClusterNode(LONG openError) {
  return openError != ERROR_SERVICE_DOES_NOT_EXIST && openError != EPT_S_NOT_REGISTERED;
}

ProductDirectories::ProductDirectories(ServiceAccount& account, IAccountReporter& reporter, ClusterProbe probe)
    : m_account(account), m_reporter(reporter), m_probe(std::move(probe)) {}

bool ProductDirectories::IsCluster() {
  return IsClusterNode(m_probe ? m_probe() : OpenLocalCluster());
}

int ProductDirectories::CreateDirectoryIfMissing(const std::string& path) {
  DIR_TRACE("Test directory '%s' to existence.\n", path.c_str());
  if (Exists(path)) {
    DIR_TRACE("Directory  '%s' is already existed.\n", path.c_str());
    return 0;
  }
  DIR_TRACE("Directory  '%s' is not existed.\n", path.c_str());
  if (CreateDirectoryTree(path.c_str())) {
    DIR_TRACE("Directory '%s' is created successfully.\n", path.c_str());
    return 0;
  }
  DIR_ERROR("Error. Couldn't create directory '%s'.\n", path.c_str());
  return 1;
}

LONG ProductDirectories::SetAdminsOnlyFolderRights(const std::string& path) {
  DIR_TRACE("Set rights to [%s] folder for admins only.\n", path.c_str());
  std::string admins, system;
  LONG rc = m_account.directory().LookupSid("Administrators", admins);
  if (rc != ERROR_SUCCESS) {
    DIR_ERROR("Search for Administrative group failed. Error %d\n", static_cast<int>(rc));
    return rc;
  }
  rc = m_account.directory().LookupSid("SYSTEM", system);
  if (rc != ERROR_SUCCESS) {
    DIR_ERROR("Search for [NT Authority\\SYSTEM] account failed. Error %d\n", static_cast<int>(rc));
    return rc;
  }
  return SetDirectoryList(path, {{admins, GENERIC_ALL, kInheritedByChildren}, {system, GENERIC_ALL, kInheritedByChildren}});
}

int ProductDirectories::CreateProductDirectories(const DirectorySettings& settings) {
  const bool cluster = IsCluster();
  DIR_TRACE("Starting to create directory '%s'...\n", settings.quarantineDir.c_str());
  int rc = CreateDirectoryIfMissing(settings.quarantineDir);
  if (rc != 0) m_reporter.Report(AccountMessage::kDirectoryNotCreated);
  // On a cluster node the quarantine directory lies on storage the set-up
  // does not protect: it keeps what it inherits.
  if (rc == 0 && !cluster && Exists(settings.quarantineDir)) {
    DIR_TRACE("Starting to adjust access rights to the directory '%s'...\n", settings.quarantineDir.c_str());
    rc = SetAdminsOnlyFolderRights(settings.quarantineDir);
    if (rc != 0) m_reporter.Report(AccountMessage::kQuarantineRightsNotSet);
  }
  if (rc == 0) {
    rc = CreateDirectoryIfMissing(settings.logDir);
    if (rc != 0) {
      m_reporter.Report(AccountMessage::kDirectoryNotCreated);
    } else {
      rc = SetAdminsOnlyFolderRights(settings.logDir);
      if (rc != 0) m_reporter.Report(AccountMessage::kLogRightsNotSet);
    }
  }
  if (rc == 0) {
    const auto table = cluster ? ClusterTable(settings) : SingleServerTable(settings);
    if (!set_directories_security(table))
      DIR_TRACE("set_directories_security failed for '%s'. Not error.\n", table[0].root.c_str());
  }
  return rc;
}

bool ProductDirectories::set_directories_security(const std::vector<DirectoryRow>& table) {
  bool ok = true;
  const bool use[kTrustees] = {true, true, true, true, true};
  for (const auto& row : table) {
    if (row.root.empty()) {
      NVTRACE(kTraceModule, TRACE_WARNING, 1, "Directory name is empty, skipping\n");
      continue;
    }
    const std::string path = RowPath(row);
    if (path.size() > kMaxDirectoryPathChars) {
      DIR_ERROR("Directory name is too long (root: '%s', relative: '%s')\n", row.root.c_str(), row.relative.c_str());
      ok = false;
      continue;
    }
    DIR_TRACE("start set_directory_security for '%s')\n", path.c_str());
    LONG rc = set_directory_security(path, use, row.masks);
    DIR_TRACE("finish set_directory_security for '%s')\n", path.c_str());
    if (rc != ERROR_SUCCESS) {
      DIR_ERROR("Failed to set directory for: '%s')\n", path.c_str());
      ok = false;
    }
  }
  return ok;
}

LONG ProductDirectories::set_directory_security(const std::string& path, const bool use[kTrustees],
                                                const DWORD masks[kTrustees]) {
  std::vector<sec::AccessEntry> list;
  for (size_t t = 0; t < kTrustees; ++t) {
    if (!use[t]) continue;
    std::string sid;
    const std::string name = t == kServiceAccount ? m_account.accountName() : kTrusteeNames[t].lookup;
    if (m_account.directory().LookupSid(name, sid) != ERROR_SUCCESS) {
      DIR_ERROR("%s\n", t == kServiceAccount ? "Search for nvc user account failed." : kTrusteeNames[t].failure);
      continue;
    }
    list.push_back(sec::AccessEntry{sid, masks[t], kInheritedByChildren});
  }
  if (list.empty()) {
    DIR_ERROR("Cannot get Sid length for ACL.\n");
    return ERROR_NONE_MAPPED;
  }
  LONG rc = SetDirectoryList(path, list);
  if (rc != ERROR_SUCCESS)
    DIR_ERROR("SetNamedSecurityInfo failed, return code=%ld, last error=%ld.\n", static_cast<long>(rc),
              static_cast<long>(rc));
  return rc;
}

LONG ProductDirectories::CreateQuarantineShare(const DirectorySettings& settings) {
  std::string path = settings.quarantineDir;
  if (EndsWithSeparator(path)) path.pop_back();
  sec::Share share{settings.shareName, path, settings.shareDescription, 0xFFFFFFFF};
  const LONG rc = sec::AddShare(share);
  if (rc == ERROR_SUCCESS) {
    DIR_TRACE("Network share '%s' is created successfully.\n", settings.shareName.c_str());
    return 0;
  }
  if (rc == sec::NERR_DuplicateShare) {
    DIR_TRACE("Network share name id already exist '%s'.\n", settings.shareName.c_str());
    return 0;
  }
  DIR_ERROR("Error. Couldn't create network share '%s'. Error: %u, parmerr=%u\n", settings.shareName.c_str(),
            static_cast<unsigned>(rc), 0u);
  return rc;
}

bool ProductDirectories::reset_directories_security(const std::string& account,
                                                    const std::vector<DirectoryRow>& table) {
  DIR_TRACE("reset_directories_security\n");
  DIR_TRACE("Account '%s'\n", account.c_str());
  if (account.empty() || strcasecmp(account.c_str(), kLocalSystemAccount) == 0) return true;
  const std::string name = account.rfind(".\\", 0) == 0 ? account.substr(2) : account;
  DIR_TRACE("Aligned account: '%s'\n", name.c_str());
  std::string sid;
  LONG rc = m_account.directory().LookupSid(name, sid);
  if (rc != ERROR_SUCCESS) {
    DIR_ERROR("Search for NVC user account failed. Error %i.\n", static_cast<int>(rc));
    return false;
  }
  bool ok = true;
  for (const auto& row : table) {
    if (row.shared == 1) continue;
    DIR_TRACE("Processing directory (root: '%s', relative: '%s')\n", row.root.c_str(), row.relative.c_str());
    const std::string path = row.root.empty() ? std::string() : RowPath(row);
    if (path.empty() || path.size() > kMaxDirectoryPathChars) {
      DIR_ERROR("Directory name is invalid\n");
      ok = false;
    } else if (Exists(path)) {
      DIR_TRACE("Removing access to directory: '%s' \n", path.c_str());
      RemoveAccessToDirectory(sid, path);
    } else {
      DIR_TRACE("Directory '%s' doesn't exist\n", path.c_str());
    }
  }
  return ok;
}

}  // namespace velmoran::setup
