#pragma once
// One shared-memory segment of a named object: a header page (kind, the
// opening processes, the object's state and its process-shared robust
// mutexes and condition variable) followed by a mapping's data.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
  uint8_t* data() const { return reinterpret_cast<uint8_t*>(m_header) + kHeaderBytes; }
  uint64_t size() const { return m_header->dataSize; }
  const std::string& shmName() const { return m_shm; }

  // Creates (create = true) or opens the segment of `name`; `created` tells
  // which happened. Null with the error in `error`.
  static std::unique_ptr<Segment> Open(std::string_view name, const Params& params, bool create, bool* created,
                                       DWORD* error);
  static std::unique_ptr<Segment> Anonymous(uint64_t size, DWORD* error);

 private:
  Segment() = default;
  std::string m_shm;  // empty for an unnamed mapping
  Header* m_header = nullptr;
  size_t m_length = 0;
};

// Locks a robust mutex, making it consistent again when its holder died.
// Returns true when the holder had died.
bool LockRobust(pthread_mutex_t* m);

}  // namespace plat::named
