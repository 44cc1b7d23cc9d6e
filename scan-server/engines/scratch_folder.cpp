#include "scan-server/engines/scratch_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "foundation/trace/trace.h"
#include "platform/name_hash.h"

namespace nvavsd {
namespace {

constexpr const char* kScratchFolderModule = "engines";

// No account but the server's (and root) can rename or remove entries of
// `st`'s folder: it is theirs, and open to others only with the sticky bit.
bool ParentHolds(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A folder of the server's own with mode 0700, not a link.
bool OwnFolder(const std::string& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0700;
}

// Makes `folder` in `parent` or takes it again when it passes the checks;
// its path with a trailing '/', or empty (traced).
std::string TakeFolder(const std::string& parent, const std::string& folder) {
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ParentHolds(st)) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "%s is open to other accounts: no engine scratch folder there",
            parent.c_str());
    return {};
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "Cannot make %s: %s", folder.c_str(), std::strerror(errno));
    return {};
  }
  if (!OwnFolder(folder)) {
    NVTRACE(kScratchFolderModule, TRACE_ERROR, 1, "%s is not a folder of the server's own with mode 0700: not used",
            folder.c_str());
    return {};
  }
  return folder + "/";
}

bool OnTmpfs(const std::string& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

constexpr const char* kMemoryScratchPrefix = "velmoran-engine-scratch-";

// The tmpfs folders this process holds: a shared lock on each, open for the
// process's life, tells other servers' start-ups that it is in use.
std::mutex g_heldLock;
std::map<std::string, int> g_held;

// Holds `folder` (with its trailing '/') for this process; false when it
// was removed meanwhile by a start-up that found it unheld.
bool HoldFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_heldLock);
  if (g_held.contains(folder)) return true;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat held {};
  struct stat now {};
  if (fd < 0 || ::flock(fd, LOCK_SH) != 0 || ::fstat(fd, &held) != 0 || ::lstat(folder.c_str(), &now) != 0 ||
      held.st_ino != now.st_ino || held.st_dev != now.st_dev) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  g_held.emplace(folder, fd);
  return true;
}

void LetGo(const std::string& folder) {
  std::lock_guard<std::mutex> g(g_heldLock);
  auto it = g_held.find(folder);
  if (it == g_held.end()) return;
  ::close(it->second);
  g_held.erase(it);
}

// Removes the tmpfs folders of servers that ended without removing theirs
// (killed): the server's account's own, mode 0700, that nobody holds.
void RemoveUnheldMemoryFolders(const std::string& memoryParent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(memoryParent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string path = it->path().string();
    if (it->path().filename().string().rfind(kMemoryScratchPrefix, 0) != 0 || !OwnFolder(path)) continue;
    {
      std::lock_guard<std::mutex> g(g_heldLock);
      if (g_held.contains(path + "/")) continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code removeError;
      std::filesystem::remove_all(path, removeError);
      NVTRACE(kScratchFolderModule, TRACE_INFO, 3, "Removed %s, which no server holds", path.c_str());
    }
    ::close(fd);
  }
}

}  // namespace

std::string MemoryScratchFolder(const std::string& workDirectory, const std::string& memoryParent) {
  if (workDirectory.empty() || memoryParent.empty()) return {};
  const uint64_t hash = plat::NameHash(WithoutTrailingSlashes(workDirectory));
  char name[48];
  std::snprintf(name, sizeof(name), "velmoran-engine-scratch-%016" PRIx64, hash);
  const std::string parent = WithoutTrailingSlashes(memoryParent);
  return (parent == "/" ? "" : parent) + "/" + name;
}

std::string PrepareEngineScratchFolder(const std::string& workDirectory, const std::string& memoryParent) {
  if (workDirectory.empty()) return {};
  if (!memoryParent.empty() && OnTmpfs(memoryParent)) {
    // Another server's start-up may remove the folder between its making
    // and its hold: it is made again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string folder =
          TakeFolder(WithoutTrailingSlashes(memoryParent), MemoryScratchFolder(workDirectory, memoryParent));
      if (folder.empty()) break;
      if (HoldFolder(folder)) return folder;
    }
  }
  const std::string parent = WithoutTrailingSlashes(workDirectory);
  return TakeFolder(parent, (parent == "/" ? "" : parent) + "/" + kEngineScratchFolderName);
}

size_t RemoveEngineScratchLeftovers(const std::string& workDirectory, const std::string& memoryParent) {
  if (!memoryParent.empty() && OnTmpfs(memoryParent)) RemoveUnheldMemoryFolders(memoryParent);
  const std::string folder = PrepareEngineScratchFolder(workDirectory, memoryParent);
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

void RemoveMemoryScratchFolder(const std::string& workDirectory, const std::string& memoryParent) {
  const std::string folder = MemoryScratchFolder(workDirectory, memoryParent);
  if (folder.empty()) return;
  LetGo(folder + "/");
  if (!OwnFolder(folder)) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) NVTRACE(kScratchFolderModule, TRACE_WARNING, 2, "Cannot remove %s: %s", folder.c_str(), ec.message().c_str());
}

}  // namespace nvavsd
