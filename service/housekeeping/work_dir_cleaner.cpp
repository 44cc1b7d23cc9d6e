#include "service/housekeeping/work_dir_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "foundation/settings/settings.h"
#include "foundation/trace/trace.h"
#include "lib/service/common/service_state.h"
#include "platform/kobj/kobj.h"
#include "platform/paths.h"
#include "platform/timers/clock.h"
#include "quarantine-client/paths.h"
#include "quarantine-client/spool_request.h"

namespace velmoran::housekeeping {

namespace test {
uint32_t g_filesPerPause = kFilesPerPause;
}  // namespace test

namespace {

constexpr int kFirstDay = 65535;  // no pass yet: the first look runs one

// One walk: what every folder of it shares.
struct Walk {
  int maxDepth;
  int64_t maxAgeSeconds;
  HANDLE stop;
  bool force;
  int64_t now;
  // The work files that spooled requests name; when a request could not be
  // read, no work file is removed.
  std::set<std::string> named;
  bool namesKnown = true;
  uint32_t stamped = 0;  // time-stamped files since the last pause
};

// A spool folder holds requests waiting for their replay: never entered.
bool IsSpoolFolderName(const char* name) {
  return std::strcmp(name, kSpoolInFolder) == 0 || std::strcmp(name, kSpoolOutFolder) == 0;
}

// A work file that a spooled commit request names stays until the replay
// has handed it on.
bool NamedBySpooledRequest(const Walk& walk, const char* name) {
  return !walk.namesKnown || walk.named.count(name) != 0;
}

// The work files named by the requests waiting in `workingDir`'s VLT_In.
void AddSpooledNames(const std::string& workingDir, Walk& walk) {
  std::set<std::string> names;
  if (SpooledWorkFileNames(workingDir, names)) {
    walk.named.merge(names);
  } else {
    NVTRACE("", TRACE_WARNING, 1, "Spooled requests of %s unreadable: no work file removed\n", workingDir.c_str());
    walk.namesKnown = false;
  }
}

bool StopRequested(HANDLE stop) {
  if (IsStopSignalled(0)) return true;
  // A set event or a handle that is not valid (WAIT_FAILED) both end the walk.
  return plat::WaitForSingle(stop, 0) != WAIT_TIMEOUT;
}

// The later of a file's access and modification times, in seconds since
// 1970 (access times may lag: the file system updates them lazily).
int64_t LastUse(const struct stat& st) { return std::max<int64_t>(st.st_atim.tv_sec, st.st_mtim.tv_sec); }

void RemoveIfOld(int dirFd, const std::string& dir, const char* name, Walk& walk) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    NVTRACE("", TRACE_WARNING, 1, "failed to get timestamp for %s\n", (dir + name).c_str());
    return;
  }
  // A link is never deleted: neither it nor what it names is a work file.
  if (!S_ISREG(st.st_mode)) return;
  const int64_t lastUse = LastUse(st);
  if (lastUse == 0) {
    NVTRACE("", TRACE_WARNING, 1, "failed to get timestamp for %s\n", (dir + name).c_str());
    return;
  }
  if (walk.force || walk.now - lastUse > walk.maxAgeSeconds) {
    if (NamedBySpooledRequest(walk, name)) {
      NVTRACE("", TRACE_INFO, 3, "file %s is named by a spooled request: kept\n", (dir + name).c_str());
      return;
    }
    NVTRACE("", TRACE_INFO, 1, "Removing %s\n", (dir + name).c_str());
    if (unlinkat(dirFd, name, 0) == 0)
      NVTRACE("", TRACE_INFO, 1, "File %s has been successfully removed\n", (dir + name).c_str());
    else
      NVTRACE("", TRACE_ERROR, 1, "Failed deleting %s. Error: %d\n", (dir + name).c_str(), errno);
  } else {
    NVTRACE("", TRACE_INFO, 3, "file %s not old enough to be deleted \n", (dir + name).c_str());
  }
  // Let other users of the disk in now and then.
  if (++walk.stamped >= test::g_filesPerPause) {
    walk.stamped = 0;
    plat::SleepMs(1);
  }
}

// Walks the open folder `dirFd` (taken over and closed); `dir` is its path
// with a trailing '/' for the trace.
bool WalkFolder(int dirFd, const std::string& dir, int& depth, Walk& walk) {
  DIR* stream = fdopendir(dirFd);
  if (stream == nullptr) {
    NVTRACE("", TRACE_ERROR, 1, "Failed reading %s. Error: %d\n", dir.c_str(), errno);
    close(dirFd);
    return true;
  }
  bool going = true;
  while (const dirent* entry = readdir(stream)) {
    if (StopRequested(walk.stop)) {
      going = false;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) continue;
    if (type != DT_DIR) {
      if (IsWorkFileName(name)) RemoveIfOld(dirFd, dir, name, walk);
      continue;
    }
    if (name[0] == '.' || depth >= walk.maxDepth || IsSpoolFolderName(name)) continue;
    // O_NOFOLLOW: a name swapped for a link since readdir is not entered.
    const int subFd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (subFd < 0) continue;
    ++depth;
    going = WalkFolder(subFd, dir + name + "/", depth, walk);
    --depth;
    if (!going) break;
    // Only an empty folder goes; AT_REMOVEDIR never removes a link's target.
    if (depth >= 1) unlinkat(dirFd, name, AT_REMOVEDIR);
  }
  closedir(stream);
  return going;
}

}  // namespace

std::string WorkingDirectory() {
  if (g_theSettings == nullptr) return {};
  const std::string configured = g_theSettings->getSCIPWorkingDirectory();
  if (configured.empty()) return {};
  const std::string composed = ComposeWorkingDirectory(configured, GetServiceInstallDir());
  return composed.empty() ? std::string() : plat::MapPath(composed).string();
}

std::string WorkFolder() {
  const std::string installDir = GetServiceInstallDir();
  if (installDir.empty()) return {};
  return plat::MapPath(JoinPath(installDir, "temp")).string();
}

bool IsWorkFileName(const char* name) { return strncasecmp(name, kWorkFilePrefix, sizeof(kWorkFilePrefix) - 1) == 0; }

}  // namespace velmoran::housekeeping

using namespace velmoran::housekeeping;

bool remove_old_files(const std::string& folder, int& depth, int maxDepth, int64_t maxAgeSeconds, HANDLE stop,
                      bool force) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string dir = path + (path == "/" ? "" : "/");
  Walk walk{maxDepth, maxAgeSeconds, stop, force, plat::WallSeconds(), {}};
  AddSpooledNames(path, walk);
  // The quarantine client's working directory may be configured elsewhere;
  // its requests may name files here too.
  if (const std::string working = WorkingDirectory(); !working.empty()) AddSpooledNames(working, walk);
  // The folder itself is not taken through a link either (without a
  // trailing '/', which would make the open follow one).
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    NVTRACE("", TRACE_WARNING, 1, "Failed reading %s. Error: %d\n", dir.c_str(), errno);
    return true;
  }
  return WalkFolder(fd, dir, depth, walk);
}

DWORD work_dir_cleaner(SafeThreadStartInfo* info) {
  NVTRACE("", TRACE_INFO, 1, "*** Entering work_dir_cleaner... ***\n");
  const HANDLE waits[2] = {info->hStopEvent, g_hServStopEvent.load()};
  int lastDay = kFirstDay;
  for (;;) {
    const time_t now = std::chrono::system_clock::to_time_t(plat::WallNow());
    struct tm utc;
    gmtime_r(&now, &utc);
    if (utc.tm_mday != lastDay) {
      lastDay = utc.tm_mday;
      const std::string folder = WorkFolder();
      if (!folder.empty()) {
        NVTRACE("", TRACE_INFO, 1, "Will remove files older %ld days\n",
                static_cast<long>(kWorkFileMaxAgeSeconds / 86400));
        int depth = 0;
        remove_old_files(folder, depth, kWorkFolderMaxDepth, kWorkFileMaxAgeSeconds, info->hStopEvent, false);
      }
    }
    const DWORD rc = plat::WaitForMultiple(2, waits, false, kCleanerWakeMs);
    if (rc == WAIT_TIMEOUT) continue;
    if (rc == WAIT_FAILED) {
      NVTRACE("", TRACE_ERROR, 1, "WaitForMultipleObjects() failed : (0x%08X)\n",
              static_cast<unsigned>(plat::GetLastError()));
    } else {
      NVTRACE("", TRACE_INFO, 1, "=== Stop Signal has been gotten.\n");
    }
    return 0;
  }
}
