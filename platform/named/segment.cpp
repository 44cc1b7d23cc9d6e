#include "platform/named/segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/name_hash.h"
#include "platform/named/named.h"
#include "platform/paths.h"

namespace plat {
namespace named {
namespace {

constexpr uint32_t kMagic = 0x4E4D4456u;
// A segment's object name: "/velmoran-" and 16 hexadecimal digits.
constexpr std::string_view kSegmentPrefix = "velmoran-";
constexpr uint64_t kMaxSize = uint64_t{1} << 40;

size_t RoundUp(uint64_t n) { return static_cast<size_t>((n + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes); }

void InitMutex(pthread_mutex_t* m, bool recursive) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void InitCond(pthread_cond_t* c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

bool Alive(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

// With the guard held: forgets openers whose process is gone; true when a
// living one remains.
bool PruneOpeners(Header* h) {
  bool any = false;
  for (auto& o : h->openers) {
    if (o.pid == 0) continue;
    if (Alive(o.pid)) {
      any = true;
    } else {
      o = Opener{0, 0};
    }
  }
  return any;
}

bool AddOpener(Header* h) {
  pid_t self = getpid();
  Opener* freeSlot = nullptr;
  for (auto& o : h->openers) {
    if (o.pid == self) {
      ++o.count;
      return true;
    }
    if (o.pid == 0 && freeSlot == nullptr) freeSlot = &o;
  }
  if (freeSlot == nullptr) return false;
  *freeSlot = Opener{self, 1};
  return true;
}

void DropOpener(Header* h) {
  pid_t self = getpid();
  for (auto& o : h->openers) {
    if (o.pid == self && --o.count == 0) o = Opener{0, 0};
  }
}

std::string_view NormalName(std::string_view name) {
  auto strip = [&](std::string_view prefix) {
    if (name.size() >= prefix.size() && strncasecmp(name.data(), prefix.data(), prefix.size()) == 0) {
      name.remove_prefix(prefix.size());
    }
  };
  strip("Global\\");
  strip("Local\\");
  return name;
}

void SleepRealMs(long ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

bool LockRobust(pthread_mutex_t* m) {
  int r = pthread_mutex_lock(m);
  if (r == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    return true;
  }
  return false;
}

std::string ShmName(std::string_view name) {
  std::string root = MachineRoot().string();
  uint64_t h = NameHash(NormalName(name), NameHash(std::string_view(root.data(), root.size() + 1)));
  char buf[40];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return "/" + std::string(kSegmentPrefix) + buf;
}

Segment::~Segment() {
  if (m_header == nullptr) return;
  if (!m_shm.empty()) {
    LockRobust(&m_header->guard);
    DropOpener(m_header);
    if (!PruneOpeners(m_header)) {
      m_header->dead = 1;
      shm_unlink(m_shm.c_str());
    }
    pthread_mutex_unlock(&m_header->guard);
  }
  if (m_data != nullptr && m_fd >= 0) munmap(m_data, m_dataLength);
  if (m_fd >= 0) close(m_fd);
  munmap(m_header, m_headerLength);
}

uint8_t* Segment::data() {
  std::lock_guard<std::mutex> g(m_dataLock);
  if (m_data == nullptr && m_fd >= 0 && m_dataLength > 0) {
    void* base =
        mmap(nullptr, m_dataLength, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, static_cast<off_t>(kHeaderBytes));
    if (base != MAP_FAILED) m_data = static_cast<uint8_t*>(base);
  }
  return m_data;
}

namespace {

// Runs `call` (a pread or pwrite of the bytes from `done` on, at `at`) until
// `count` bytes have moved; false on an error or at the object's end.
template <class Call>
bool MoveAll(size_t count, uint64_t at, Call call) {
  for (size_t done = 0; done < count;) {
    const ssize_t n = call(done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // cut short by another opener
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Segment::ReadAt(uint64_t offset, void* buffer, size_t count) {
  if (offset > m_dataLength || count > m_dataLength - offset) return false;
  auto* p = static_cast<char*>(buffer);
  if (m_fd < 0) {
    std::memcpy(p, data() + offset, count);
    return true;
  }
  return MoveAll(count, kHeaderBytes + offset,
                 [&](size_t done, off_t at) { return pread(m_fd, p + done, count - done, at); });
}

bool Segment::WriteAt(uint64_t offset, const void* buffer, size_t count) {
  if (offset > m_dataLength || count > m_dataLength - offset) return false;
  const auto* p = static_cast<const char*>(buffer);
  if (m_fd < 0) {
    std::memcpy(data() + offset, p, count);
    return true;
  }
  return MoveAll(count, kHeaderBytes + offset,
                 [&](size_t done, off_t at) { return pwrite(m_fd, p + done, count - done, at); });
}

std::unique_ptr<Segment> Segment::Anonymous(uint64_t size, DWORD* error) {
  if (size == 0 || size > kMaxSize) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  size_t len = kHeaderBytes + RoundUp(size);
  void* base = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::unique_ptr<Segment> seg(new Segment());
  seg->m_header = static_cast<Header*>(base);
  seg->m_headerLength = len;
  seg->m_dataLength = len - kHeaderBytes;
  seg->m_data = static_cast<uint8_t*>(base) + kHeaderBytes;
  seg->m_header->kind = static_cast<uint32_t>(SegKind::Mapping);
  seg->m_header->dataSize = size;
  return seg;
}

// A segment another process made may be opened only when root or this
// process's account owns it and nobody else may use it: the name space is
// shared by every account of the machine.
static bool TrustedSegment(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & 0077) == 0;
}

namespace {

bool HexDigits(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A segment's file name below /dev/shm, or the private name a replacing
// creator made it under (the name, "." and 16 hexadecimal digits), which
// stays when that creator is killed before the swap.
bool SegmentFileName(const char* name) {
  const std::string_view n(name);
  constexpr size_t kNamed = kSegmentPrefix.size() + 16, kPrivate = kNamed + 17;
  if (!n.starts_with(kSegmentPrefix) || (n.size() != kNamed && n.size() != kPrivate)) return false;
  if (n.size() == kPrivate && (n[kNamed] != '.' || !HexDigits(n.substr(kNamed + 1)))) return false;
  return HexDigits(n.substr(kSegmentPrefix.size(), 16));
}

}  // namespace

size_t SweepDeadSegments() {
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* e = readdir(dir)) {
    if (!SegmentFileName(e->d_name)) continue;
    const std::string shm = std::string("/") + e->d_name;
    const int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) continue;
    struct stat st {};
    // Only this account's own, as an open would take them.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0 ||
        static_cast<size_t>(st.st_size) < kHeaderBytes) {
      close(fd);
      continue;
    }
    void* base = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (base == MAP_FAILED) continue;
    auto* h = static_cast<Header*>(base);
    // A segment whose creator has not finished setting it up, or whose guard
    // a living process holds, is left alone: the sweep waits for nobody.
    int locked = EBUSY;
    if (h->magic.load(std::memory_order_acquire) == kMagic) {
      locked = pthread_mutex_trylock(&h->guard);
      if (locked == EOWNERDEAD) {
        pthread_mutex_consistent(&h->guard);
        locked = 0;
      }
    }
    if (locked == 0) {
      if (h->dead == 0 && !PruneOpeners(h)) {
        h->dead = 1;
        shm_unlink(shm.c_str());
        ++removed;
      }
      pthread_mutex_unlock(&h->guard);
    }
    munmap(base, kHeaderBytes);
  }
  closedir(dir);
  return removed;
}

std::unique_ptr<Segment> Segment::Make(int fd, const std::string& shm, const Params& p, DWORD* error) {
  const bool mapping = p.kind == SegKind::Mapping;
  const size_t dataLength = mapping ? RoundUp(p.size) : 0;
  void* base = ftruncate(fd, static_cast<off_t>(kHeaderBytes + dataLength)) == 0
                   ? mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  if (!mapping || base == MAP_FAILED) close(fd);
  if (base == MAP_FAILED) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto* h = static_cast<Header*>(base);
  InitMutex(&h->guard, false);
  InitMutex(&h->owned, true);
  InitCond(&h->cond);
  h->kind = static_cast<uint32_t>(p.kind);
  h->manual = p.manual ? 1 : 0;
  h->state = p.initial ? 1 : 0;
  h->dataSize = mapping ? p.size : 0;
  AddOpener(h);
  h->magic.store(kMagic, std::memory_order_release);
  return Adopt(shm, h, mapping ? fd : -1, dataLength);
}

std::unique_ptr<Segment> Segment::Adopt(const std::string& shm, Header* h, int fd, size_t dataLength) {
  std::unique_ptr<Segment> seg(new Segment());
  seg->m_shm = shm;
  seg->m_header = h;
  seg->m_headerLength = kHeaderBytes;
  seg->m_fd = fd;
  seg->m_dataLength = dataLength;
  return seg;
}

namespace {

// Removes what another account left at `path` (the private name it was
// swapped to below /dev/shm): a link, a FIFO or a file is unlinked, an empty
// folder removed. A folder that holds anything stays under that random name,
// as it is: root does not delete what another account keeps in it.
void RemoveSquat(const std::string& path) {
  if (unlink(path.c_str()) == 0 || (errno != EISDIR && errno != EPERM)) return;
  rmdir(path.c_str());
}

// Whether the file at `path` is a segment of root's or this account's that
// nobody else may use, as TrustedSegment asks of an open one.
bool TrustedName(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         (st.st_mode & 0077) == 0;
}

}  // namespace

std::unique_ptr<Segment> Segment::ReplaceSquatted(const std::string& shm, const Params& p, bool* again, DWORD* error) {
  *again = false;
  const std::string name = "/dev/shm" + shm;
  // A private name beside it that nobody can guess in advance; one taken
  // already is passed over.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random));
    temporary = shm + suffix;
    fd = shm_open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Made under the private name, which it removes when it goes before it
  // was put in place.
  auto seg = Make(fd, temporary, p, error);
  if (!seg) {
    shm_unlink(temporary.c_str());
    return nullptr;
  }
  const std::string displaced = "/dev/shm" + temporary;
  // The swap is one step: the name never lies free for another account to
  // take again.
  if (renameat2(AT_FDCWD, displaced.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT && renameat2(AT_FDCWD, displaced.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      seg->m_shm = shm;  // the name was freed meanwhile
      return seg;
    }
    // Taken again meanwhile (start over), or the swap cannot be made.
    *again = errno == EEXIST || errno == ENOENT;
    if (!*again) *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (TrustedName(displaced)) {
    // Another root creator put its segment there first: that one stays.
    renameat2(AT_FDCWD, displaced.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE);
    *again = true;
    return nullptr;
  }
  seg->m_shm = shm;
  RemoveSquat(displaced);
  return seg;
}

std::unique_ptr<Segment> Segment::Open(std::string_view name, const Params& p, bool create, bool* created,
                                       DWORD* error) {
  *created = false;
  // Segments whose every holder died are removed when someone opens their
  // name again; one whose name nobody uses again (an object's section of a
  // killed process) would stay in memory for good. A process's first
  // section removes those of its account: the processes that hand content
  // over in sections are the ones whose leftovers are large, and the many
  // short-lived tools that only make events and mutexes skip the sweep.
  static std::once_flag swept;
  if (create && p.kind == SegKind::Mapping) std::call_once(swept, [] { SweepDeadSegments(); });
  if (p.kind == SegKind::Mapping && create && (p.size == 0 || p.size > kMaxSize)) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  std::string shm = ShmName(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (create) {
      int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        auto seg = Make(fd, shm, p, error);
        if (!seg) shm_unlink(shm.c_str());
        *created = seg != nullptr;
        return seg;
      }
      if (errno != EEXIST) {
        *error = errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
      }
    }
    // O_NONBLOCK: a FIFO in the segment's place must not hold the open up.
    int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0 && errno == ENOENT) {
      if (create) continue;  // removed meanwhile: create it
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    if (fd < 0 || !TrustedSegment(fd)) {
      // Not a segment this account may use (a link, a folder, a FIFO, an
      // object another account made or opened up to others): whoever made
      // it could set, hold or read it, or keep the name from us. A root
      // creator puts an object of its own in its place (the squatter keeps
      // what it holds open); others are refused.
      if (fd >= 0) close(fd);
      if (create && geteuid() == 0) {
        bool again = false;
        auto seg = ReplaceSquatted(shm, p, &again, error);
        *created = seg != nullptr;
        if (seg || !again) return seg;
        continue;
      }
      *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    // The creator may still be setting the segment up.
    Header* h = nullptr;
    for (int i = 0; i < 2000 && h == nullptr; ++i) {
      struct stat st {};
      if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= kHeaderBytes) {
        void* base = mmap(nullptr, kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base != MAP_FAILED) {
          auto* hh = static_cast<Header*>(base);
          if (hh->magic.load(std::memory_order_acquire) == kMagic) {
            h = hh;
            break;
          }
          munmap(base, kHeaderBytes);
        }
      }
      SleepRealMs(1);
    }
    if (h == nullptr) {
      // Its creator died half-way: start again.
      close(fd);
      shm_unlink(shm.c_str());
      continue;
    }
    LockRobust(&h->guard);
    if (h->dead != 0) {
      pthread_mutex_unlock(&h->guard);
      munmap(h, kHeaderBytes);
      close(fd);
      continue;
    }
    if (!PruneOpeners(h)) {
      // Every holder died: the object is gone.
      h->dead = 1;
      shm_unlink(shm.c_str());
      pthread_mutex_unlock(&h->guard);
      munmap(h, kHeaderBytes);
      close(fd);
      if (create) continue;
      *error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    if (h->kind != static_cast<uint32_t>(p.kind)) {
      pthread_mutex_unlock(&h->guard);
      munmap(h, kHeaderBytes);
      close(fd);
      *error = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    const bool mapping = h->kind == static_cast<uint32_t>(SegKind::Mapping);
    const size_t dataLength = mapping ? RoundUp(h->dataSize) : 0;
    if (!AddOpener(h)) {
      pthread_mutex_unlock(&h->guard);
      munmap(h, kHeaderBytes);
      close(fd);
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    pthread_mutex_unlock(&h->guard);
    if (!mapping) close(fd);
    return Adopt(shm, h, mapping ? fd : -1, dataLength);
  }
  *error = ERROR_TIMEOUT;
  return nullptr;
}

}  // namespace named
}  // namespace plat
