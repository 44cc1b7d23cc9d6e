#pragma once
// One shared-memory segment of a named object: a header page (kind, the
// opening processes, the object's state and its process-shared robust
// mutexes and condition variable) followed by a mapping's data. Only the
// header is mapped when a segment is made or opened; a mapping's data is
// mapped on the first view of it, and can be read and written without a
// view through the descriptor the segment keeps: a process that hands
// content over in many short-lived sections then changes no memory
// mapping for them and takes no page faults on them.
//
// Where an account's segments (and lock files) live, its place: the folder
// kObjectFolder below the machine root for root, and for an account that
// owns that folder; /dev/shm for any other account. The folder is made by
// its account with kObjectFolderMode and used only while it is a folder (not
// a link) of that account that nobody else may write, so no other account
// can take a name in it or fill the space its objects were given. Root's
// objects are never made in /dev/shm, which every account may fill.
//
// A segment's pages are reserved (posix_fallocate) before anything is
// written to it, so a full file system fails the create; an open maps
// nothing until the file holds the allocated header and, for a mapping, the
// data its header promises: a segment cut short or never filled in is
// refused, never read through a mapping that would fault.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace plat::named {

// The place of root's objects below the machine root, and its mode.
constexpr const char kObjectFolder[] = "run/named";
constexpr mode_t kObjectFolderMode = 0711;

enum class SegKind : uint32_t { Event = 1, Mutex = 2, Mapping = 3 };

constexpr size_t kHeaderBytes = 4096;
constexpr size_t kMaxOpeners = 64;

struct Opener {
  pid_t pid;
  uint32_t count;
};

struct Header {
  std::atomic<uint32_t> magic;  // set last by the creator
  uint32_t kind;
  uint32_t dead;  // unlinked: an opener that finds this starts again
  uint32_t manual;
  uint64_t dataSize;
  pthread_mutex_t guard;  // robust; guards everything but `owned`
  pthread_cond_t cond;    // event state changes (monotonic clock)
  pthread_mutex_t owned;  // robust, recursive: held by a named mutex's owner
  uint32_t state;         // event: signalled
  uint32_t abandonedPending;  // mutex: an abandonment not yet reported
  Opener openers[kMaxOpeners];
};
static_assert(sizeof(Header) <= kHeaderBytes);

struct Params {
  SegKind kind;
  bool manual = false;
  bool initial = false;
  uint64_t size = 0;
};

class Segment {
 public:
  ~Segment();
  Header* header() const { return m_header; }
  // The data, mapped on the first call (null when it cannot be mapped, or
  // when the object no longer holds all of it).
  uint8_t* data();
  uint64_t size() const { return m_header->dataSize; }
  // Copies between `buffer` and the data at `offset` without mapping it;
  // false past the data's end or when the copy fails.
  bool ReadAt(uint64_t offset, void* buffer, size_t count);
  bool WriteAt(uint64_t offset, const void* buffer, size_t count);
  // The object's file name (ObjectFileName), empty for an unnamed mapping.
  const std::string& fileName() const { return m_fileName; }

  // Creates (create = true) or opens the segment of `name` in this
  // account's place; `created` tells which happened. Null with the error in
  // `error`: ERROR_DISK_FULL when the place has no room for it,
  // ERROR_INVALID_DATA for an object that holds less than its header says,
  // ERROR_ACCESS_DENIED for a name or a place another account could touch.
  static std::unique_ptr<Segment> Open(std::string_view name, const Params& params, bool create, bool* created,
                                       DWORD* error);
  static std::unique_ptr<Segment> Anonymous(uint64_t size, DWORD* error);

 private:
  Segment() = default;
  // The segment of a mapped header (and a mapping's descriptor, else -1).
  static std::unique_ptr<Segment> Adopt(std::string path, std::string fileName, Header* header, int fd,
                                        size_t dataLength);
  // Sets up a new, empty segment in `fd` (made at `path`); null with the
  // error when its pages cannot be reserved or mapped. `fd` is closed unless
  // the segment (a mapping's) keeps it.
  static std::unique_ptr<Segment> Make(int fd, std::string path, std::string fileName, const Params& params,
                                       DWORD* error);
  std::string m_path;      // the object's file, removed by its last holder; empty for an unnamed mapping
  std::string m_fileName;  // its name in the place
  Header* m_header = nullptr;
  size_t m_headerLength = 0;  // mapped at m_header: the header page, or all of an unnamed mapping
  int m_fd = -1;              // a named mapping's object
  size_t m_dataLength = 0;    // a mapping's data, rounded up to whole pages
  std::mutex m_dataLock;
  uint8_t* m_data = nullptr;  // under m_dataLock until set
};

// The place of `owner`'s objects under the current machine root, open as a
// folder descriptor (O_PATH). `make`: the calling account's folder is made
// when missing (root's must be there; another account that cannot make one
// uses /dev/shm). Not open() when there is none, errno telling why (ENOENT:
// root's folder is not made yet).
class Place {
 public:
  Place(uid_t owner, bool make);
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  bool open() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  const std::filesystem::path& path() const { return m_path; }

 private:
  int m_fd = -1;
  std::filesystem::path m_path;
};

// An object's file name in its place: "velmoran-" and 16 hexadecimal digits
// of the machine root and the object name (without a "Global\\" or
// "Local\\" prefix), so that roots sharing /dev/shm never meet.
std::string ObjectFileName(std::string_view name);

// The path where `owner`'s object `name` lives (empty when it has no place).
std::filesystem::path ObjectPath(std::string_view name, uid_t owner);
// Opens the file of `owner`'s object `name` with `flags` (O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC added), as a server does that reads a client's
// mapping: -1 with errno when it cannot. The caller checks what it opened.
int OpenObjectFile(std::string_view name, uid_t owner, int flags);

// Removes this account's segments whose every holder has died (a killed
// process's objects); the number removed.
size_t SweepDeadSegments();

// Locks a robust mutex, making it consistent again when its holder died.
// Returns true when the holder had died.
bool LockRobust(pthread_mutex_t* m);

}  // namespace plat::named
