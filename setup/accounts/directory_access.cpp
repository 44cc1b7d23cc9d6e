#include "setup/accounts/directory_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "foundation/trace/trace.h"
#include "platform/paths.h"
#include "platform/security/security.h"
#include "setup/accounts/access_lists.h"
#include "setup/accounts/service_account.h"
#include "setup/common/protocol.h"

namespace velmoran::setup {

namespace sec = plat::sec;

namespace {

#define DIR_TRACE(...) NVTRACE(kTraceModule, TRACE_INFO, 1, __VA_ARGS__)
#define DIR_ERROR(...) NVTRACE(kTraceModule, TRACE_ERROR, 1, __VA_ARGS__)

bool IsDirectoryNoLink(const std::string& windowsPath) {
  struct stat st {};
  return lstat(plat::MapPath(windowsPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of the sub-directories (not links) of a directory.
std::vector<std::string> SubDirectories(const std::string& windowsPath) {
  std::vector<std::string> out;
  int fd = open(plat::MapPath(windowsPath).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    close(fd);
    return out;
  }
  while (const dirent* e = readdir(dir.get())) {
    struct stat st {};
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(e->d_name);
  }
  return out;
}

void RevokeBelow(const std::string& dirName, const std::string& sid, size_t depth) {
  RemoveAccessToDirectory(sid, dirName);
  if (depth >= kMaxRevokeDepth) {
    DIR_ERROR("Directory '%s' lies too deep, its sub-directories are passed over\n", dirName.c_str());
    return;
  }
  std::string base = dirName;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  DIR_TRACE("file_mask to search subfolders for: '%s'...\n", (base + "*").c_str());
  for (const auto& name : SubDirectories(dirName)) {
    // "." and "..", and any name the system would trim to one of them.
    if (name.empty() || name.back() == '.') continue;
    const std::string child = base + name;
    DIR_TRACE("Removing access to directory: '%s' \n", child.c_str());
    RevokeBelow(child, sid, depth + 1);
  }
}

}  // namespace

void RemoveAccessToDirectory(const std::string& sid, const std::string& dirName) {
  if (!IsDirectoryNoLink(dirName)) {
    DIR_ERROR("Failed to open '%s' due to error %d\n", dirName.c_str(), static_cast<int>(ERROR_FILE_NOT_FOUND));
    return;
  }
  const std::string object = DirectoryObject(dirName);
  std::vector<sec::AccessEntry> list;
  bool isProtected = false;
  if (sec::GetAccessList(sec::ObjectKind::File, object, list, &isProtected) != ERROR_SUCCESS) {
    DIR_ERROR("GetNamedSecurityInfo failed\n");
    return;
  }
  if (list.empty()) return;  // no list of its own: nothing names the account
  for (int i = FindSIDInACL(list, sid); i >= 0; i = FindSIDInACL(list, sid)) {
    DIR_TRACE("Found entry, index=%d\n", i);
    list.erase(list.begin() + i);
  }
  DIR_TRACE("Setting security for folder '%s'\n", dirName.c_str());
  LONG rc = sec::SetAccessList(sec::ObjectKind::File, object, list, isProtected);
  if (rc != ERROR_SUCCESS) DIR_ERROR("SetSecurityInfo: returned %d, error %d\n", static_cast<int>(rc), static_cast<int>(rc));
}

int revokeNVCUserFromDirectory(AccountDirectory& directory, const char* dirName, const char* accountName,
                               const char* accountSid, bool recurse) {
  if (dirName == nullptr || (accountName == nullptr && accountSid == nullptr)) {
    DIR_ERROR("Wrong parameter (lpDirName '%s' lpAccountName '%s' pAccountSid '%s').\n", dirName ? dirName : "(null)",
              accountName ? accountName : "(null)", accountSid ? accountSid : "(null)");
    return 0;
  }
  std::string sid = accountSid != nullptr ? accountSid : "";
  if (sid.empty()) {
    LONG rc = directory.LookupSid(accountName, sid);
    if (rc != ERROR_SUCCESS) {
      DIR_ERROR("Search for nvc user account failed, error %i.\n", static_cast<int>(rc));
      return 0;
    }
  }
  if (!recurse) {
    RemoveAccessToDirectory(sid, dirName);
    return 1;
  }
  if (IsDirectoryNoLink(dirName)) RevokeBelow(dirName, sid, 0);
  return 1;
}

}  // namespace velmoran::setup
