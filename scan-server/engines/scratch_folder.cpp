#include "scan-server/engines/scratch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/trace/trace.h"

namespace nvavsd {
namespace {

constexpr const char* kScratchFolderModule = "engines";

// No account but the server's (and root) can rename or remove entries of
// `st`'s folder: it is theirs, and open to others only with the sticky bit.
bool ParentHolds(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::string PrepareEngineScratchFolder(const std::string& workDirectory) {
  if (workDirectory.empty()) return {};
  std::string parent = workDirectory;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::string folder = (parent == "/" ? "" : parent) + "/" + kEngineScratchFolderName;
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ParentHolds(st)) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1,
            "Work directory %s is open to other accounts: no engine scratch folder there", parent.c_str());
    return {};
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "Cannot make %s: %s", folder.c_str(), std::strerror(errno));
    return {};
  }
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "%s is not a folder of the server's own with mode 0700: not used",
            folder.c_str());
    return {};
  }
  return folder + "/";
}

size_t RemoveEngineScratchLeftovers(const std::string& workDirectory) {
  const std::string folder = PrepareEngineScratchFolder(workDirectory);
  if (folder.empty()) return 0;
  // The folder is the server's own with mode 0700: nobody else can add or
  // swap entries, and remove_all removes links without following them.
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removeError;
    std::filesystem::remove_all(it->path(), removeError);
    if (!removeError) {
      ++removed;
    } else {
      NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "Cannot remove a scratch entry of an earlier run in %s: %s",
              folder.c_str(), removeError.message().c_str());
    }
  }
  if (removed) NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Removed %zu scratch entries of an earlier run", removed);
  return removed;
}

}  // namespace nvavsd
