#pragma once
// The quarantine store's names and files.
//
// Layout: the quarantine directory holds dated sub-directories
// "Q<yyyymmdd>_<counter>" (the local date; the counter has at least six
// digits and goes on across days), each holding at most the configured
// number of files. A stored file is named "Q<yyyymmddhhmmss>_<id>.[<ext>]"
// with the UTC time of storing and the item's quarantine id; <ext> is "eml"
// for a whole mail and the attachment's extension otherwise (empty when it
// has none). Names from mail never shape a path: the extension is kept to
// [A-Za-z0-9_-] and kMaxStoredExtensionChars characters.
//
// Files: sub-directories are made 0700 and stored files 0600 (they hold
// other people's mail). A file is first copied, and synced, under a hidden
// name of its own ("." + random + ".part"); once its row exists it is
// renamed to its stored name, so a name of the store is either absent or
// whole. A hidden copy is left behind only by a process that ended before
// naming it. The source is a caller's work file: it must be a regular file
// (no link followed) owned by the caller's account unless the caller is
// root, of at most kMaxStoredItemBytes.
//
// The current sub-directory's path is one process-wide text: written by the
// quarantine object under its store lock, read by anyone as a copy.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vlt {

constexpr size_t kMaxStoredExtensionChars = 32;
constexpr size_t kMaxStoredNameChars = 255;
// The largest item a record can describe (its size is a signed 32-bit number).
constexpr uint64_t kMaxStoredItemBytes = 0x7FFFFFFF;
constexpr const char* kMailExtension = "eml";

struct CalendarTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
CalendarTime LocalCalendar(std::chrono::system_clock::time_point t);
CalendarTime UtcCalendar(std::chrono::system_clock::time_point t);

// "Q%04d%02d%02d" of a local date.
std::string DayPrefix(const CalendarTime& local);
// "Q%04d%02d%02d_%.6d".
std::string SubDirectoryName(const CalendarTime& local, uint64_t counter);
// The decimal number after the first "_" of a sub-directory's own name (0
// when no digit follows); false when the name has no "_".
bool SubDirectoryCounter(std::string_view name, uint64_t& counter);

// The extension an attachment's name gives its stored file: the text after
// the last "." of its last component ("/" and "\" both separate), kept to
// [A-Za-z0-9_-] and cut to kMaxStoredExtensionChars; empty for none.
std::string StoredExtension(std::string_view objectId);
// "Q%04d%02d%02d%02d%02d%02d_%lld.[<ext>]" of a UTC time.
std::string StoredName(const CalendarTime& utc, int64_t quarantineId, std::string_view extension);

// The quarantine id in a stored file's name of the exact form above; false
// for any other name.
bool StoredNameId(std::string_view name, int64_t& quarantineId);
// Whether a name is the hidden name of a copy not yet named ("." ... ".part").
bool IsStoreCopyName(std::string_view name);

// Makes one sub-directory (mode 0700); true when it was made or already is a
// directory. `error` receives the errno otherwise.
bool MakeStoreDirectory(const std::string& path, int* error = nullptr);
// Copies `source` into `directory` under a new hidden name, returned in
// `copyName`, for a caller of account `caller` (see the header comment); 0
// or the errno of the failure (EACCES for a source the caller does not own,
// EFBIG for one too large, EINVAL for one that is not a regular file).
int CopyIntoStore(const std::string& source, uid_t caller, const std::string& directory, std::string& copyName);
// Renames the hidden copy `copyName` of `directory` to `name` (replacing a
// file of that name) and syncs the directory; 0 or the errno.
int NameStoreCopy(const std::string& directory, const std::string& copyName, const std::string& name);
// The two halves of NameStoreCopy, for a caller that names several copies
// and then syncs their directory once: the rename alone (not yet durable),
// and the directory's sync, which makes durable every rename in it that
// came before the sync began. 0 or the errno.
int RenameStoreCopy(const std::string& directory, const std::string& from, const std::string& to);
int SyncStoreDirectory(const std::string& directory);

void SetCurrentQuarantineSubDirectory(const std::string& path);
std::string CurrentQuarantineSubDirectory();

}  // namespace vlt
