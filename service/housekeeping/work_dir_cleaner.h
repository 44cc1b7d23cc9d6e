#pragma once
// The protection service's work-folder cleaner: once a day (the UTC day of
// the month changes; the first pass runs at once) it deletes the service's
// work files ("NVAVMSE*", any case) in "<install folder>/temp" that have
// been neither read nor written for seven days, down to two folder levels
// below it, and removes folders of the second level that it emptied.
//
// Spooled quarantine requests are never taken: the spool folders
// ("VLT_In", "VLT_Out") are not entered, and a work file that a request in
// "VLT_In" names (of the cleaned folder, or of the quarantine client's
// configured working directory) stays whatever its age, until the replay
// has committed it.
//
// The walk never follows a symbolic link: every folder is opened from its
// parent's descriptor with O_NOFOLLOW, entries are looked at with lstat
// semantics, and files and folders are deleted relative to the open parent,
// so a link placed in the temp folder (or a name swapped for one during the
// walk) cannot lead the deletion outside it. Only regular files are deleted;
// folders whose names begin with '.' are not entered.
//
// Threads: work_dir_cleaner is the body of the SafeThread
// "WorkFolderCleanerThread"; remove_old_files runs on the caller's thread and
// keeps no state between calls. Every time and wait reads the platform clock
// (platform/timers/clock.h).
#include <cstdint>
#include <string>

#include "foundation/sync/safe_thread.h"
#include "platform/types.h"

namespace velmoran::housekeeping {

// Files not read or written for longer than this are deleted.
constexpr int64_t kWorkFileMaxAgeSeconds = 604800;  // 7 days
// The temp folder is depth 0; files of depth 2 folders are the deepest seen.
constexpr int kWorkFolderMaxDepth = 2;
// Names of the service's work files begin with this (compared without case).
constexpr char kWorkFilePrefix[] = "NVAVMSE";
// The cleaner looks at the day once an hour.
constexpr DWORD kCleanerWakeMs = 3600000;
// The walk yields the disk for 1 ms after every this many time-stamped files.
constexpr uint32_t kFilesPerPause = 4096;

// "<install folder>/temp" of the service (from its ImagePath), mapped onto
// the machine; empty when the install folder is not known.
std::string WorkFolder();
// The quarantine client's working directory when the settings configure
// one (mapped onto the machine), else empty.
std::string WorkingDirectory();

// Whether a name begins with kWorkFilePrefix, without regard to case.
bool IsWorkFileName(const char* name);

namespace test {
// Time-stamped files between two pauses (kFilesPerPause; the benchmark
// measures other values).
extern uint32_t g_filesPerPause;
}  // namespace test

}  // namespace velmoran::housekeeping

// The body of the SafeThread "WorkFolderCleanerThread": a pass over
// WorkFolder() whenever the UTC day of the month changed, then an hour's wait
// on the thread's stop event and g_hServStopEvent; ends (0) on either.
DWORD work_dir_cleaner(SafeThreadStartInfo* info);

// Deletes the matching files of `folder` older than `maxAgeSeconds` (every
// matching file with `force`) and recurses into subfolders while `depth` is
// below `maxDepth`; a subfolder is removed after its walk when `depth` is 1
// or more (only an empty one goes). The walk ends at the next entry once
// `stop` or g_hServStopEvent is set (or missing), or `stop` is not a valid
// handle. `depth` comes back as it was given. False when the walk was stopped.
bool remove_old_files(const std::string& folder, int& depth, int maxDepth, int64_t maxAgeSeconds, HANDLE stop,
                      bool force);
