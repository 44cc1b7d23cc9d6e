#pragma once
// One shared-memory segment of a named object: a header page (kind, the
// opening processes, the object's state and its process-shared robust
// mutexes and condition variable) followed by a mapping's data. Only the
// header is mapped when a segment is made or opened; a mapping's data is
// mapped on the first view of it, and can be read and written without a
// view through the descriptor the segment keeps: a process that hands
// content over in many short-lived sections then changes no memory
// mapping for them and takes no page faults on them.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace plat::named {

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
  // The data, mapped on the first call (null when it cannot be mapped).
  uint8_t* data();
  uint64_t size() const { return m_header->dataSize; }
  // Copies between `buffer` and the data at `offset` without mapping it;
  // false past the data's end or when the copy fails.
  bool ReadAt(uint64_t offset, void* buffer, size_t count);
  bool WriteAt(uint64_t offset, const void* buffer, size_t count);
  const std::string& shmName() const { return m_shm; }

  // Creates (create = true) or opens the segment of `name`; `created` tells
  // which happened. Null with the error in `error`.
  static std::unique_ptr<Segment> Open(std::string_view name, const Params& params, bool create, bool* created,
                                       DWORD* error);
  static std::unique_ptr<Segment> Anonymous(uint64_t size, DWORD* error);

 private:
  Segment() = default;
  // The segment of a mapped header (and a mapping's descriptor, else -1).
  static std::unique_ptr<Segment> Adopt(const std::string& shm, Header* header, int fd, size_t dataLength);
  // Sets up a new, empty segment in `fd` under the object name `shm`; null
  // with the error when it cannot be mapped. `fd` is closed unless the
  // segment (a mapping's) keeps it.
  static std::unique_ptr<Segment> Make(int fd, const std::string& shm, const Params& params, DWORD* error);
  // Root's create of a name that holds something else: makes its segment
  // under a private name and swaps it into place, then removes what was
  // there unless it is a folder that holds anything (left under the private
  // name). `again` when another root creator took the name meanwhile.
  static std::unique_ptr<Segment> ReplaceSquatted(const std::string& shm, const Params& params, bool* again,
                                                  DWORD* error);
  std::string m_shm;  // empty for an unnamed mapping
  Header* m_header = nullptr;
  size_t m_headerLength = 0;  // mapped at m_header: the header page, or all of an unnamed mapping
  int m_fd = -1;              // a named mapping's object
  size_t m_dataLength = 0;    // a mapping's data, rounded up to whole pages
  std::mutex m_dataLock;
  uint8_t* m_data = nullptr;  // under m_dataLock until set
};

// Removes this account's segments whose every holder has died (a killed
// process's objects); the number removed.
size_t SweepDeadSegments();

// Locks a robust mutex, making it consistent again when its holder died.
// Returns true when the holder had died.
bool LockRobust(pthread_mutex_t* m);

}  // namespace plat::named
